// The content security policy the shell sends with every page: what a page may
// load (only the app's own assets), where it may connect (only the shell's
// command channel) and, in script-src, the hashes of the scripts the shell
// injects into every page.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tovlane {

// The shell's two command-channel origins, as connect-src names them.
inline constexpr std::string_view IPC_ORIGINS = "ipc: http://ipc.localhost";

// The policy without any script hash.
std::string base_content_security_policy();

// A script's CSP hash source: "'sha256-" + base64(sha256(script)) + "'".
std::string csp_hash_source(std::string_view script);

// The policy with the hash sources appended to script-src, in order.
std::string content_security_policy(std::span<const std::string> script_hash_sources);

}  // namespace tovlane
