// The builders of what a child is started with: the media server's and the
// pass edge's command lines,
// of the one-shot server environments (live store, picked bucket, move
// destination), and of the local and public addresses. Nothing here starts a
// process.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "supervision/child_spec.hpp"

namespace tovlane {

struct Config;
struct Storage;
struct AppPaths;
struct HardwareInfo;
class CredentialStore;

// Why a command could not be built. Never carries a secret.
struct CommandError {
  enum class Kind { NotSetYet, Text };
  Kind kind;
  std::string detail;  // NotSetYet: what is missing ("the Pass name", "the bucket", "the folder"); Text: the text

  static CommandError not_set_yet(std::string what) { return {Kind::NotSetYet, std::move(what)}; }
  static CommandError text(std::string text) { return {Kind::Text, std::move(text)}; }
  // The ready-to-show sentence.
  std::string message() const;
  bool operator==(const CommandError&) const = default;
};

// The program names beside the executable.
inline constexpr std::string_view SERVER_PROGRAM = "tovlane-server";
inline constexpr std::string_view PASS_EDGE_PROGRAM = "tovlane-pass-edge";

// The media server's path: the executable's folder joined with "tovlane-server".
std::string server_program(const AppPaths& paths);

// The supervised media server ("serve"). Refuses, in order: a stored Pass token
// without a Pass name; an incomplete store. A bucket's keys are read last.
std::expected<CommandSpec, CommandError> serve_command(const Config& config, const AppPaths& paths,
                                                       CredentialStore& credentials, const HardwareInfo& hardware);

// The pass edge, with its twelve arguments and the Pass token.
std::expected<CommandSpec, CommandError> pass_edge_command(std::uint16_t port, const AppPaths& paths,
                                                           CredentialStore& credentials);

// The environment of one-shot server runs: the served environment without TOVLANE_LISTEN.
std::expected<EnvMap, CommandError> oneshot_env(const Config& config, const AppPaths& paths,
                                                CredentialStore& credentials, const HardwareInfo& hardware);

// The one-shot environment aimed at a picked bucket with the "-next" keys.
std::expected<EnvMap, CommandError> probe_next_env(const Config& config, const AppPaths& paths,
                                                   CredentialStore& credentials, const HardwareInfo& hardware,
                                                   const Storage& target);

// The one-shot environment plus a move destination (a bucket with the "-next"
// keys, or a folder).
std::expected<EnvMap, CommandError> migrate_env(const Config& config, const AppPaths& paths,
                                                CredentialStore& credentials, const HardwareInfo& hardware,
                                                const Storage& target);

// A bucket's variables under a prefix ("S3_" or "MIGRATE_S3_"); an empty key
// prefix removes the KEY_PREFIX variable.
void put_store_env(EnvMap& env, std::string_view prefix, const Storage& storage);

// Inserts (or replaces) a Plain copy of the value.
void put_env(EnvMap& env, std::string_view name, std::string_view value);

// The stored value of a credential entry; no value or an empty one gives
// "nothing is stored under Tovlane/<entry>", a store error the store's text.
std::expected<Secret, std::string> read_secret(CredentialStore& credentials, std::string_view entry);

// The server's REGISTRATION value; "closed" until the first account was seen.
std::optional<std::string> registration_value(const Config& config);

// "http://127.0.0.1:<port>".
std::string local_url(std::uint16_t port);
// "<name>.<public domain>" and "https://<name>.<public domain>".
std::string public_host(std::string_view name);
std::string public_url(std::string_view name);
// The server's own set-up page for a cloud provider word; none for "local" or another word.
std::optional<std::string> local_setup_url(std::uint16_t port, std::string_view provider);
// The Pass's settings page; none unless the trimmed name is a valid Pass name.
std::optional<std::string> pass_settings_url(std::string_view name);

}  // namespace tovlane
