// Writing config.json: the model as JSON in its fixed key order (a text that
// is not UTF-8 becomes U+FFFD, so the file always stays readable), saved
// atomically through a temporary file beside it.
#include "app/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace tovlane {

namespace {

// A JSON string literal; bytes that are not UTF-8 become U+FFFD so the file
// always stays readable.
std::string json_text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends one JSON object to a caller's string, members in the order of the calls. Keys go out
// unescaped, so they must be plain literals, and values given to raw must already be JSON. close
// has to be the last call, or the object stays open.
class ObjectWriter {
 public:
  // depth counts the enclosing objects. The opening brace gets no indent, since it either starts
  // the text or follows a key on the same line.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{"; }
  void raw(std::string_view key, std::string_view value) {
    // The separator goes before a member, not after it, so a caller can leave out an optional
    // member without a stray comma.
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    // Members sit one level deeper than their braces: at depth 1 they get four spaces and the
    // closing brace two.
    out_.append(static_cast<std::size_t>(2 * (depth_ + 1)), ' ');
    out_ += "\"";
    out_ += key;
    out_ += "\": ";
    out_ += value;
  }
  void text(std::string_view key, const std::string& v) { raw(key, json_text(v)); }
  void boolean(std::string_view key, bool v) { raw(key, v ? "true" : "false"); }
  void number(std::string_view key, std::uint64_t v) { raw(key, std::to_string(v)); }
  // The body goes in unchanged, so it must have been built with a depth one greater than this
  // writer's for the indents to line up.
  void object(std::string_view key, const std::string& body) { raw(key, body); }
  void close() {
    out_ += "\n";
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
    out_ += "}";
  }

 private:
  // Held by reference: the string must outlive the writer, so each function here declares it
  // first.
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// Serves both "storage" and "kept", which therefore have the same keys in the same order.
std::string storage_json(const Storage& s, int depth) {
  std::string out;
  ObjectWriter w(out, depth);
  w.text("provider", s.provider);
  w.text("endpoint", s.endpoint);
  w.text("bucket", s.bucket);
  w.text("region", s.region);
  w.text("key_prefix", s.key_prefix);
  w.boolean("force_path_style", s.force_path_style);
  w.text("dir", s.dir);
  w.close();
  return out;
}

std::string discord_json(const Discord& d, int depth) {
  std::string out;
  ObjectWriter w(out, depth);
  w.text("guild_id", d.guild_id);
  w.text("account", d.account);
  w.boolean("upload_form", d.upload_form);
  w.boolean("enrich_upload", d.enrich_upload);
  w.boolean("just_me", d.just_me);
  w.close();
  return out;
}

std::string updates_json(const Updates& u, int depth) {
  std::string out;
  ObjectWriter w(out, depth);
  w.boolean("enabled", u.enabled);
  w.boolean("apply_automatically", u.apply_automatically);
  w.close();
  return out;
}

std::string cap_json(const Cap& c, int depth) {
  std::string out;
  ObjectWriter w(out, depth);
  w.number("bytes", c.bytes);
  w.boolean("hard", c.hard);
  w.close();
  return out;
}

std::string last_move_json(const LastMove& m, int depth) {
  std::string out;
  ObjectWriter w(out, depth);
  w.text("at", m.at);
  w.text("from", m.from);
  w.number("clips", m.clips);
  w.close();
  return out;
}

// For a failure that arrives as an errno number; the other failures in save_config_file already
// carry text.
std::expected<void, ConfigError> io_error(int err) {
  return std::unexpected(ConfigError{ConfigError::Kind::Io, errno_text(err)});
}

}  // namespace

std::string serialize_config(const Config& config) {
  std::string out;
  ObjectWriter w(out, 0);
  w.number("version", config.version);
  w.text("name", config.name);
  w.object("storage", storage_json(config.storage, 1));
  w.object("discord", discord_json(config.discord, 1));
  w.object("updates", updates_json(config.updates, 1));
  w.boolean("keep_awake", config.keep_awake);
  w.text("drop_folder_owner", config.drop_folder_owner);
  w.boolean("drop_watch", config.drop_watch);
  w.boolean("open_hidden", config.open_hidden);
  w.number("port", config.port);
  w.object("cap", cap_json(config.cap, 1));
  w.text("registration", config.registration);
  // An empty role leaves the key out altogether, whereas an empty registration is still written as
  // "".
  if (!config.registration_role.empty()) w.text("registration_role", config.registration_role);
  w.object("last_move", last_move_json(config.last_move, 1));
  w.boolean("accounts_seen", config.accounts_seen);
  if (config.kept) w.object("kept", storage_json(*config.kept, 1));
  w.close();
  return out;
}

std::expected<void, ConfigError> save_config_file(const Config& config, const std::string& path) {
  const auto slash = path.rfind('/');
  // "config.json" gives no folder and "/etc/config.json" gives "/etc". "/config.json" needs its
  // own case: substr(0, 0) would be empty and read as no folder.
  const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
  if (!folder.empty()) {
    if (auto made = make_dirs(folder); !made)
      return std::unexpected(ConfigError{ConfigError::Kind::Io, made.error()});
  }

  // The text is complete before the temporary file is created, so a failure while building it
  // leaves no file behind.
  const std::string bytes = serialize_config(config);
  // Created exclusively under a name nobody can guess, so a link planted
  // beside config.json is never written through.
  auto temporary = create_temporary_beside(path);
  if (!temporary) return std::unexpected(ConfigError{ConfigError::Kind::Io, std::move(temporary.error())});
  if (auto committed = commit_temporary(std::move(temporary->first), temporary->second, path, bytes); !committed) {
    return io_error(committed.error());
  }
  return {};
}

}  // namespace tovlane
