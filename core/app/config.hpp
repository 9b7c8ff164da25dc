// The owner's choices as held in config.json: the model with its defaults, the
// strict reader and the atomic writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovlane {

inline constexpr std::uint32_t CONFIG_VERSION = 1;
inline constexpr std::uint16_t DEFAULT_PORT = 8470;
// The largest config.json read; a real one is about a kilobyte.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1 << 20;

// The provider words in their order; the first four are the cloud providers.
inline constexpr const char* PROVIDER_WORDS[] = {"r2", "b2", "s3", "other", "local"};
// The registration words in their order.
inline constexpr const char* REGISTRATION_WORDS[] = {"closed", "open", "members", "role"};

struct Storage {
  std::string provider = "r2";
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string key_prefix;
  bool force_path_style = false;
  std::string dir;

  bool operator==(const Storage&) const = default;
  // Whether the store is complete enough to run the server on.
  bool complete() const;
  // The S3 region the server is told (never empty).
  std::string region_to_send() const;
};

struct Discord {
  std::string guild_id;
  std::string account;
  bool upload_form = true;
  bool enrich_upload = false;
  bool just_me = false;
  bool operator==(const Discord&) const = default;
};

struct Updates {
  bool enabled = true;
  bool apply_automatically = true;
  bool operator==(const Updates&) const = default;
};

struct Cap {
  std::uint64_t bytes = 0;
  bool hard = false;
  bool operator==(const Cap&) const = default;
};

struct LastMove {
  std::string at;
  std::string from;
  std::uint64_t clips = 0;
  bool operator==(const LastMove&) const = default;
};

struct Config {
  std::uint32_t version = CONFIG_VERSION;
  std::string name;
  Storage storage;
  Discord discord;
  Updates updates;
  bool keep_awake = false;
  std::string drop_folder_owner;
  bool drop_watch = false;
  bool open_hidden = true;
  std::uint16_t port = DEFAULT_PORT;
  Cap cap;
  std::string registration = "closed";
  std::string registration_role;
  LastMove last_move;
  bool accounts_seen = false;
  std::optional<Storage> kept;

  bool operator==(const Config&) const = default;

  // The store is complete, and with a Pass wanted the trimmed name is not empty.
  bool ready_to_run(bool pass_wanted) const;
  // Re-derives the drop-folder owner from the server's accounts (listing order);
  // answers whether it changed.
  bool settle_drop_folder_owner(const std::vector<std::string>& accounts);
};

// Why config.json could not be read or saved; text() is the ready-to-show line.
struct ConfigError {
  enum class Kind { Io, Parse, Version };
  Kind kind;
  std::string detail;          // Io: the system's text; Parse: the reader's text
  std::uint64_t version = 0;   // Version: the number read
  std::string text() const;
};

// Reads config.json; a missing file gives the default Config (nothing is
// written). A link is followed; anything but a regular file, or a file larger
// than MAX_CONFIG_BYTES, is an Io error with a sentence naming the path.
std::expected<Config, ConfigError> load_config_file(const std::string& path);

// The exact bytes a save writes.
std::string serialize_config(const Config& config);

// Writes the file atomically (a temporary beside it, made exclusively under an
// unguessable name, flushed, then renamed over the target, and the folder
// flushed; a link at the target is replaced, not followed). On failure the old file stays whole and the temporary
// file is removed.
std::expected<void, ConfigError> save_config_file(const Config& config, const std::string& path);

}  // namespace tovlane
