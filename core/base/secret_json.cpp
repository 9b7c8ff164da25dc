/*
 * Parses JSON text into a json value in one pass, refusing what a lenient parser would let by,
 * such as a repeated key. Reader keeps the open arrays and objects on its own stack instead of
 * recursing: a scalar or a closed container becomes the completed value, is moved into the
 * container on top, and may complete that one in turn. Strings are decoded here; numbers are
 * checked here and converted by the library. A refusal gives a reason and at most a byte position,
 * never the text itself.
 */
#include "base/secret_json.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller has already joined or refused surrogates, so the code point is at most 0x10FFFF and
// never half of a pair. For example, 0xE9 takes the second branch and becomes the two bytes 0xC3
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Serves one read() of one text: the position and the stack are never reset. When read_key or
// read_scalar fails, error_ is already set, which is what lets read() answer with refusal().
class Reader {
 public:
  Reader(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    // Whatever was built but not handed out (a refused text) is wiped here.
    for (auto& frame : stack_) {
      wipe_strings(frame.value);
      wipe(frame.key);
    }
    wipe_strings(done_);
  }

  std::expected<json, std::string> read() {
    if (text_.size() > limits_.max_bytes) {
      return std::unexpected("the text is larger than " + std::to_string(limits_.max_bytes) + " bytes");
    }
    skip_space();
    json& done = done_;
    for (;;) {
      // A value starts here.
      const char c = peek();
      if (c == '{' || c == '[') {
        // The depth is checked before the push: with max_depth 2, "[[1]]" is accepted and the
        // third bracket of "[[[1]]]" is refused.
        if (stack_.size() >= limits_.max_depth) {
          return std::unexpected("the value is nested deeper than " + std::to_string(limits_.max_depth) + " levels");
        }
        ++pos_;
        stack_.push_back(Frame{c == '{' ? json::object() : json::array(), {}});
        skip_space();
        // Only here may a container close without a value before the bracket, so "[1,]" is
        // refused: after a comma a value or key must follow.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          done = pop();
        } else {
          if (c == '{' && !read_key()) return refusal();
          continue;
        }
      } else if (auto scalar = read_scalar()) {
        done = std::move(*scalar);
      } else {
        return refusal();
      }

      // A value is complete: it goes into its container, which may complete in turn.
      for (;;) {
        if (stack_.empty()) {
          skip_space();
          if (pos_ != text_.size()) return bad("text after the value");
          // Moving the result out leaves done_ null, so the destructor does not wipe what the
          // caller receives.
          return std::expected<json, std::string>(std::move(done));
        }
        // This reference holds only until the stack changes; after a container closes, the loop
        // comes back here for the new top.
        Frame& top = stack_.back();
        if (top.value.is_object()) {
          // emplace would silently keep the old entry if the key existed, but read_key has already
          // refused duplicates.
          top.value.get_ref<json::object_t&>().emplace(std::move(top.key), std::move(done));
          wipe(top.key);
        } else {
          top.value.get_ref<json::array_t&>().push_back(std::move(done));
        }
        skip_space();
        const char next = peek();
        if (next == ',') {
          ++pos_;
          skip_space();
          if (top.value.is_object() && !read_key()) return refusal();
          break;  // the next member's value
        }
        if (next == (top.value.is_object() ? '}' : ']')) {
          ++pos_;
          // The closed container is now itself a completed value, so the inner loop runs again to
          // place it in its parent.
          done = pop();
          continue;
        }
        return bad("a missing comma or bracket");
      }
    }
  }

 private:
  struct Frame {
    json value;       // the array or object being filled
    std::string key;  // an object's member whose value comes next
  };

  // The zero returned at the end matches no bracket, digit or quote, so callers need no bounds
  // check before comparing.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  json pop() {
    json value = std::move(stack_.back().value);
    stack_.pop_back();
    return value;
  }

  std::expected<json, std::string> bad(std::string_view what) {
    error_ = "not valid JSON: " + std::string(what) + " at byte " + std::to_string(pos_);
    return refusal();
  }
  std::unexpected<std::string> refusal() { return std::unexpected(error_); }
  bool fail(std::string_view what) {
    (void)bad(what);
    return false;
  }

  // An object's key, its colon and the space after; refuses a key the object holds already.
  bool read_key() {
    if (peek() != '"') return fail("a missing key");
    Frame& top = stack_.back();
    if (!read_string(top.key)) return false;
    if (top.value.contains(top.key)) {
      error_ = "a key appears twice in one object";
      return false;
    }
    skip_space();
    if (peek() != ':') return fail("a missing colon");
    ++pos_;
    skip_space();
    return true;
  }

  std::optional<json> read_scalar() {
    const char c = peek();
    if (c == '"') {
      std::string s;
      if (!read_string(s)) {
        wipe(s);
        return std::nullopt;
      }
      json value(std::move(s));
      wipe(s);  // a short text's bytes stay in the moved-from buffer
      return value;
    }
    if (c == '-' || is_digit(c)) return read_number();
    for (const auto& [word, value] :
         {std::pair<std::string_view, json>{"true", true}, {"false", false}, {"null", nullptr}}) {
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return value;
      }
    }
    (void)bad(pos_ < text_.size() ? "an unexpected character" : "an unexpected end");
    return std::nullopt;
  }

  std::optional<json> read_number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (is_digit(peek())) ++pos_;
      return pos_ > from;
    };
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: in "01" the number ends after the 0, and read() then refuses
    // the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      (void)bad("a malformed number");
      return std::nullopt;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) {
        (void)bad("a malformed number");
        return std::nullopt;
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) {
        (void)bad("a malformed number");
        return std::nullopt;
      }
    }
    // The grammar is checked; the library gives the number its kind (unsigned,
    // signed or floating point) exactly as its own parser would.
    json number = json::parse(text_.substr(start, pos_ - start), nullptr, false);
    if (number.is_discarded()) {
      // The position goes back so that the error points at the number's first byte, as for
      // "1e999".
      pos_ = start;
      (void)bad("a number out of range");
      return std::nullopt;
    }
    return number;
  }

  // Reads the string at pos_ into `out`, whose buffer is reserved once at a
  // size the decoded text cannot exceed.
  bool read_string(std::string& out) {
    const std::size_t open = pos_++;
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    // An escape advances the scan by two, so an escaped quote does not end the string, and a
    // backslash as the last byte can carry `end` one past the text; hence the >=.
    if (end >= text_.size()) {
      pos_ = open;
      return fail("an unterminated string");
    }
    const std::string_view raw = text_.substr(pos_, end - pos_);
    if (!is_valid_utf8(raw)) return fail("invalid UTF-8 in a string");
    wipe(out);
    out.reserve(raw.size());
    while (pos_ < end) {
      const char c = text_[pos_];
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      // The scan above took a backslash and its follower together, so this index always lies
      // before `end`.
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = read_hex4(end);
          if (!unit) return fail("a malformed \\u escape");
          std::uint32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > end || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail("a lone surrogate");
            pos_ += 2;
            auto low = read_hex4(end);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("a lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          pos_ -= 2;
          return fail("an unknown escape");
      }
    }
    pos_ = end + 1;
    return true;
  }

  std::optional<std::uint32_t> read_hex4(std::size_t end) {
    // The bound is the string's closing quote, so an escape cut short cannot take digits from the
    // text beyond it.
    if (pos_ + 4 > end) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(text_[pos_ + i]);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return value;
  }

  std::string_view text_;
  const JsonLimits& limits_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  json done_;  // the value completed last
  std::string error_;
};

}  // namespace

// Reader refers to the text and the limits without copying them, so both must outlive it; it ends
// with this one statement.
std::expected<json, std::string> read_strict_json(std::string_view text, const JsonLimits& limits) {
  return Reader(text, limits).read();
}

void wipe_strings(json& value) {
  // An explicit list replaces recursion, so a deeply nested value cannot exhaust the call stack.
  // The strings stay in place but become empty.
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      wipe(item->get_ref<std::string&>());
    } else if (item->is_structured()) {
      for (auto& child : *item) pending.push_back(&child);
    }
  }
}

}  // namespace tovlane
