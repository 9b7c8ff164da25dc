// Reading config.json: the strict reader that checks every key and value
// against the schema as the JSON arrives, and the load that judges the
// version once the whole file is read.
#include "app/config.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovlane {

namespace {

// ---------------------------------------------------------------------------
// The schema the reader checks against.

enum class Rec { Top, Storage, Discord, Updates, Cap, LastMove, Skip };

enum class Want { U16, U32, U64, Bool, Text, Provider, Registration, Record, RecordOrNull, Any };

struct Field {
  std::string_view name;
  Want want;
  bool required;
  Rec rec = Rec::Skip;  // the record type, for Want::Record and Want::RecordOrNull
};

// Top-level keys, in file order.
enum TopKey {
  kVersion, kName, kStorage, kDiscord, kUpdates, kKeepAwake, kDropFolderOwner, kDropWatch,
  kOpenHidden, kPort, kCopy, kCap, kRegistration, kRegistrationRole, kLastMove, kAccountsSeen,
  kKept,
};
constexpr Field TOP_FIELDS[] = {
    {"version", Want::U32, true},
    {"name", Want::Text, true},
    {"storage", Want::Record, true, Rec::Storage},
    {"discord", Want::Record, true, Rec::Discord},
    {"updates", Want::Record, true, Rec::Updates},
    {"keep_awake", Want::Bool, true},
    {"drop_folder_owner", Want::Text, true},
    {"drop_watch", Want::Bool, false},
    {"open_hidden", Want::Bool, false},
    {"port", Want::U16, true},
    {"copy", Want::Any, false},
    {"cap", Want::Record, false, Rec::Cap},
    {"registration", Want::Registration, false},
    {"registration_role", Want::Text, false},
    {"last_move", Want::Record, false, Rec::LastMove},
    {"accounts_seen", Want::Bool, false},
    {"kept", Want::RecordOrNull, false, Rec::Storage},
};

enum StorageKey { kProvider, kEndpoint, kBucket, kRegion, kKeyPrefix, kForcePathStyle, kDir };
constexpr Field STORAGE_FIELDS[] = {
    {"provider", Want::Provider, true}, {"endpoint", Want::Text, true},
    {"bucket", Want::Text, true},       {"region", Want::Text, true},
    {"key_prefix", Want::Text, true},   {"force_path_style", Want::Bool, true},
    {"dir", Want::Text, false},
};

enum DiscordKey { kGuildId, kAccount, kUploadForm, kEnrichUpload, kJustMe };
constexpr Field DISCORD_FIELDS[] = {
    {"guild_id", Want::Text, true},       {"account", Want::Text, true},
    {"upload_form", Want::Bool, false},   {"enrich_upload", Want::Bool, false},
    {"just_me", Want::Bool, false},
};

enum UpdatesKey { kEnabled, kApplyAutomatically };
constexpr Field UPDATES_FIELDS[] = {
    {"enabled", Want::Bool, true},
    {"apply_automatically", Want::Bool, true},
};

enum CapKey { kBytes, kHard };
constexpr Field CAP_FIELDS[] = {
    {"bytes", Want::U64, true},
    {"hard", Want::Bool, true},
};

enum LastMoveKey { kAt, kFrom, kClips };
constexpr Field LAST_MOVE_FIELDS[] = {
    {"at", Want::Text, true},
    {"from", Want::Text, true},
    {"clips", Want::U64, true},
};

std::span<const Field> fields_of(Rec rec) {
  switch (rec) {
    case Rec::Top: return TOP_FIELDS;
    case Rec::Storage: return STORAGE_FIELDS;
    case Rec::Discord: return DISCORD_FIELDS;
    case Rec::Updates: return UPDATES_FIELDS;
    case Rec::Cap: return CAP_FIELDS;
    case Rec::LastMove: return LAST_MOVE_FIELDS;
    case Rec::Skip: break;
  }
  return {};
}

// A value the reader accepted for one key. monostate stands for null (only
// `kept` takes it) and for a dropped value (`copy`).
using Value = std::variant<std::monostate, bool, std::uint64_t, std::string, Storage, Discord,
                           Updates, Cap, LastMove>;

// What arrived from the JSON reader, before the schema looked at it.
using Incoming = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

std::string_view kind_of(const Incoming& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return "a boolean";
    case 4: return "a number with a fraction or an exponent";
    case 5: return "text";
    default: return "a number";
  }
}

// A key or word as a JSON string, so that a refusal stays one printable line.
std::string in_quotes(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// A character iterator that records how far the JSON reader has read, so that
// the schema's refusals can name a line and column like the reader's own.

class MarkingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MarkingIterator() = default;
  MarkingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  MarkingIterator& operator++() {
    ++p_;
    if (mark_ != nullptr) *mark_ = p_;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const MarkingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

// ---------------------------------------------------------------------------
// The strict reader: nlohmann's SAX events checked against the schema as they
// arrive. Every object (dropped values included) refuses a repeated key.

class ConfigReader {
 public:
  using json = nlohmann::json;

  explicit ConfigReader(std::string_view text) : text_(text), mark_(text.data()) {}

  std::expected<Config, std::string> read() {
    MarkingIterator first(text_.data(), &mark_);
    MarkingIterator last(text_.data() + text_.size(), nullptr);
    bool ok = false;
    try {
      ok = json::sax_parse(first, last, this);
    } catch (const std::exception& e) {
      if (error_.empty()) error_ = e.what();
      ok = false;
    }
    if (!ok || !done_) {
      if (error_.empty()) error_ = "the file is not one JSON object";
      return std::unexpected(error_);
    }
    return std::move(config_);
  }

  // --- SAX interface -------------------------------------------------------
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<std::int64_t>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<std::uint64_t>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(static_cast<double>(v)); }
  bool string(json::string_t& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (stack_.size() >= MAX_DEPTH) return too_deep();
    if (stack_.empty()) {
      if (done_) return fail("more than one value in the file");
      stack_.push_back(Frame{Rec::Top, "", {}, -1, std::vector<std::optional<Value>>(std::size(TOP_FIELDS))});
      return true;
    }
    Frame& parent = stack_.back();
    const Field* field = current_field(parent);
    if (field == nullptr || field->want == Want::Any) {
      stack_.push_back(Frame{Rec::Skip, "", {}, -1, {}});
      return true;
    }
    if (field->want != Want::Record && field->want != Want::RecordOrNull)
      return fail(in_quotes(path_of(parent, *field)) + " " + expectation(field->want) + ", not an object");
    const std::string path = path_of(parent, *field);
    stack_.push_back(Frame{field->rec, path, {}, -1,
                           std::vector<std::optional<Value>>(fields_of(field->rec).size())});
    return true;
  }

  bool key(json::string_t& k) {
    Frame& frame = stack_.back();
    if (frame.keys.contains(k)) return fail("the key " + in_quotes(prefixed(frame, k)) + " is given twice");
    frame.keys.insert(k);
    frame.field = -1;
    if (frame.rec == Rec::Skip) return true;
    const auto fields = fields_of(frame.rec);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == k) {
        frame.field = static_cast<int>(i);
        return true;
      }
    }
    // Unknown keys are refused at the top and skipped, with their values, inside records.
    if (frame.rec == Rec::Top) return fail("unknown key " + in_quotes(k));
    return true;
  }

  bool end_object() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.rec == Rec::Skip) return true;
    const auto fields = fields_of(frame.rec);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !frame.values[i])
        return fail("the key " + in_quotes(prefixed(frame, fields[i].name)) + " is missing");
    }
    if (frame.rec == Rec::Top) {
      config_ = build_config(frame.values);
      done_ = true;
      return true;
    }
    return deliver(build_record(frame.rec, frame.values));
  }

  bool start_array(std::size_t) {
    if (stack_.size() >= MAX_DEPTH) return too_deep();
    if (stack_.empty()) return fail("the file must hold one JSON object, not an array");
    Frame& parent = stack_.back();
    const Field* field = current_field(parent);
    if (field != nullptr && field->want != Want::Any)
      return fail(in_quotes(path_of(parent, *field)) + " " + expectation(field->want) + ", not an array");
    stack_.push_back(Frame{Rec::Skip, "", {}, -1, {}});
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its sentence.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // Its "last read" excerpt repeats the file's bytes, which need not be UTF-8.
    if (error_.empty()) error_ = decode_lossy(what);
    return false;
  }

 private:
  // Far deeper than the file ever is (three levels); a value nested past it
  // (under "copy", say) is refused rather than followed.
  static constexpr std::size_t MAX_DEPTH = 32;
  bool too_deep() { return fail("values nest deeper than " + std::to_string(MAX_DEPTH) + " levels"); }

  struct Frame {
    Rec rec;  // Skip for arrays and for objects whose content is dropped
    std::string path;  // "storage", "kept", …; empty at the top and in dropped values
    std::set<std::string, std::less<>> keys;
    int field;  // the table index of the current key; -1 while its value is dropped
    std::vector<std::optional<Value>> values;
  };

  // The schema entry for the value about to arrive in this frame; null when it is dropped.
  static const Field* current_field(const Frame& frame) {
    if (frame.rec == Rec::Skip || frame.field < 0) return nullptr;
    return &fields_of(frame.rec)[static_cast<std::size_t>(frame.field)];
  }

  static std::string prefixed(const Frame& frame, std::string_view k) {
    return frame.path.empty() ? std::string(k) : frame.path + "." + std::string(k);
  }
  static std::string path_of(const Frame& frame, const Field& field) { return prefixed(frame, field.name); }

  static std::string expectation(Want want) {
    switch (want) {
      case Want::U16: return "must be a whole number from 0 to 65535";
      case Want::U32: return "must be a whole number from 0 to 4294967295";
      case Want::U64: return "must be a whole number from 0 to 18446744073709551615";
      case Want::Bool: return "must be true or false";
      case Want::Text: return "must be text";
      case Want::Provider: return "must be one of \"r2\", \"b2\", \"s3\", \"other\", \"local\"";
      case Want::Registration: return "must be one of \"closed\", \"open\", \"members\", \"role\"";
      case Want::Record: return "must be an object";
      case Want::RecordOrNull: return "must be an object or null";
      case Want::Any: break;
    }
    return "";
  }

  // The reader looks one character past a number to find its end; step back
  // over it so that a refusal points at the number itself.
  bool number(Incoming v) {
    const char* after = mark_;
    if (mark_ > text_.data()) {
      const char last = mark_[-1];
      if (!((last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-'))
        --mark_;
    }
    const bool ok = scalar(std::move(v));
    mark_ = after;
    return ok;
  }

  bool scalar(Incoming v) {
    if (stack_.empty()) {
      if (done_) return fail("more than one value in the file");
      return fail("the file must hold one JSON object, not " + std::string(kind_of(v)));
    }
    Frame& frame = stack_.back();
    const Field* field = current_field(frame);
    if (field == nullptr || field->want == Want::Any) return deliver(std::monostate{});
    auto value = convert(*field, v);
    if (!value) return fail(in_quotes(path_of(frame, *field)) + " " + value.error());
    return deliver(std::move(*value));
  }

  // Checks one scalar against what its key wants.
  static std::expected<Value, std::string> convert(const Field& field, const Incoming& v) {
    const auto refuse = [&] {
      return std::unexpected(expectation(field.want) + ", not " + std::string(kind_of(v)));
    };
    switch (field.want) {
      case Want::U16:
      case Want::U32:
      case Want::U64: {
        const std::uint64_t max = field.want == Want::U16   ? 65535u
                                  : field.want == Want::U32 ? 4294967295u
                                                            : UINT64_MAX;
        std::uint64_t n = 0;
        if (const auto* u = std::get_if<std::uint64_t>(&v)) {
          n = *u;
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
          if (*i < 0) return std::unexpected(expectation(field.want) + ", not " + std::to_string(*i));
          n = static_cast<std::uint64_t>(*i);
        } else {
          return refuse();
        }
        if (n > max) return std::unexpected(expectation(field.want) + ", not " + std::to_string(n));
        return Value{n};
      }
      case Want::Bool:
        if (const auto* b = std::get_if<bool>(&v)) return Value{*b};
        return refuse();
      case Want::Text:
      case Want::Provider:
      case Want::Registration: {
        const auto* s = std::get_if<std::string>(&v);
        if (s == nullptr) return refuse();
        if (field.want != Want::Text) {
          const auto words = field.want == Want::Provider ? std::span<const char* const>(PROVIDER_WORDS)
                                                          : std::span<const char* const>(REGISTRATION_WORDS);
          if (std::ranges::find(words, std::string_view(*s)) == words.end())
            return std::unexpected(expectation(field.want) + ", not " + in_quotes(*s));
        }
        return Value{*s};
      }
      case Want::RecordOrNull:
        if (std::holds_alternative<std::nullptr_t>(v)) return Value{std::monostate{}};
        return refuse();
      case Want::Record:
        return refuse();
      case Want::Any:
        break;
    }
    return Value{std::monostate{}};
  }

  // Hands a finished value to the key it belongs to.
  bool deliver(Value v) {
    if (stack_.empty()) return true;
    Frame& frame = stack_.back();
    if (frame.rec == Rec::Skip || frame.field < 0) return true;
    frame.values[static_cast<std::size_t>(frame.field)] = std::move(v);
    return true;
  }

  bool fail(std::string what) {
    if (error_.empty()) error_ = what + where();
    return false;
  }

  // " at line L, column C" for the last character the reader took.
  std::string where() const {
    const std::size_t offset = static_cast<std::size_t>(mark_ - text_.data());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto nl = before.rfind('\n');
    const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
    return " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  template <typename T>
  static void take(const std::optional<Value>& slot, T& out) {
    if (slot) {
      if (const auto* v = std::get_if<T>(&*slot)) out = *v;
    }
  }
  template <typename N>
  static void take_number(const std::optional<Value>& slot, N& out) {
    if (slot) {
      if (const auto* v = std::get_if<std::uint64_t>(&*slot)) out = static_cast<N>(*v);
    }
  }

  static Value build_record(Rec rec, const std::vector<std::optional<Value>>& v) {
    switch (rec) {
      case Rec::Storage: {
        Storage s;
        take(v[kProvider], s.provider);
        take(v[kEndpoint], s.endpoint);
        take(v[kBucket], s.bucket);
        take(v[kRegion], s.region);
        take(v[kKeyPrefix], s.key_prefix);
        take(v[kForcePathStyle], s.force_path_style);
        take(v[kDir], s.dir);
        return s;
      }
      case Rec::Discord: {
        Discord d;
        take(v[kGuildId], d.guild_id);
        take(v[kAccount], d.account);
        take(v[kUploadForm], d.upload_form);
        take(v[kEnrichUpload], d.enrich_upload);
        take(v[kJustMe], d.just_me);
        return d;
      }
      case Rec::Updates: {
        Updates u;
        take(v[kEnabled], u.enabled);
        take(v[kApplyAutomatically], u.apply_automatically);
        return u;
      }
      case Rec::Cap: {
        Cap c;
        take_number(v[kBytes], c.bytes);
        take(v[kHard], c.hard);
        return c;
      }
      case Rec::LastMove: {
        LastMove m;
        take(v[kAt], m.at);
        take(v[kFrom], m.from);
        take_number(v[kClips], m.clips);
        return m;
      }
      case Rec::Top:
      case Rec::Skip:
        break;
    }
    return std::monostate{};
  }

  static Config build_config(const std::vector<std::optional<Value>>& v) {
    Config c;
    take_number(v[kVersion], c.version);
    take(v[kName], c.name);
    take(v[kStorage], c.storage);
    take(v[kDiscord], c.discord);
    take(v[kUpdates], c.updates);
    take(v[kKeepAwake], c.keep_awake);
    take(v[kDropFolderOwner], c.drop_folder_owner);
    take(v[kDropWatch], c.drop_watch);
    take(v[kOpenHidden], c.open_hidden);
    take_number(v[kPort], c.port);
    take(v[kCap], c.cap);
    take(v[kRegistration], c.registration);
    take(v[kRegistrationRole], c.registration_role);
    take(v[kLastMove], c.last_move);
    take(v[kAccountsSeen], c.accounts_seen);
    if (v[kKept]) {
      if (const auto* s = std::get_if<Storage>(&*v[kKept])) c.kept = *s;
    }
    return c;
  }

  std::string_view text_;
  const char* mark_;
  std::vector<Frame> stack_;
  Config config_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io: return detail;
    case Kind::Parse: return "config.json could not be read: " + detail;
    case Kind::Version:
      return "config.json is version " + std::to_string(version) + "; this app understands " +
             std::to_string(CONFIG_VERSION);
  }
  return detail;
}

std::expected<Config, ConfigError> load_config_file(const std::string& path) {
  // A link at config.json is followed, as it always was; what it names must be
  // a regular file of a sane size (a FIFO or a device would block or flood).
  auto bytes = read_regular_file(path, MAX_CONFIG_BYTES);
  if (!bytes) {
    if (bytes.error().kind == ReadFailure::Kind::Missing) return Config{};
    return std::unexpected(ConfigError{ConfigError::Kind::Io, std::move(bytes.error().text)});
  }

  ConfigReader reader(*bytes);
  auto config = reader.read();
  if (!config) return std::unexpected(ConfigError{ConfigError::Kind::Parse, config.error()});
  // The version is judged only once the whole file has been read.
  if (config->version != CONFIG_VERSION)
    return std::unexpected(ConfigError{ConfigError::Kind::Version, "", config->version});
  return std::move(*config);
}

}  // namespace tovlane
