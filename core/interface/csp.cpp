/*
 * Builds the content security policy from a fixed table of directives, and the hash sources that
 * let particular scripts run under it. csp_hash_source makes one quoted source per script;
 * content_security_policy adds them to script-src as it joins the table.
 */
#include "interface/csp.hpp"

#include <sodium.h>

#include <array>
#include <string_view>

namespace tovlane {

namespace {

struct Directive {
  std::string_view name, sources;
};

// In the order they are written; script-src gets the hashes.
constexpr std::array<Directive, 9> DIRECTIVES{{
    {"default-src", "'self'"},
    {"img-src", "'self' data:"},
    {"style-src", "'self'"},
    {"script-src", "'self'"},
    {"font-src", "'self'"},
    {"connect-src", "'self'"},
    {"form-action", "'none'"},
    {"base-uri", "'none'"},
    {"object-src", "'none'"},
}};

}  // namespace

std::string content_security_policy(std::span<const std::string> script_hash_sources) {
  std::string out;
  for (const Directive& d : DIRECTIVES) {
    if (!out.empty()) out += "; ";
    out.append(d.name).append(" ").append(d.sources);
    if (d.name == "connect-src") out.append(" ").append(IPC_ORIGINS);
    if (d.name == "script-src")
      for (const std::string& hash : script_hash_sources) out.append(" ").append(hash);
  }
  return out;
}

std::string base_content_security_policy() { return content_security_policy({}); }

// The hash covers the script's exact bytes, so it must be taken from the very text that is
// injected; even one changed space gives another hash.
std::string csp_hash_source(std::string_view script) {
  [[maybe_unused]] const int ready = sodium_init();  // idempotent; the hash needs no more
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The length macro counts the closing zero (32 bytes give 44 characters plus 1), so the array
  // can be read as a C string below.
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64.data()) + "'";
}

}  // namespace tovlane
