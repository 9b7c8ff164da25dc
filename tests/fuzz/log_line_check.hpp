// What every line of the app log must be, whatever it was made from: valid
// UTF-8 holding no control (a tab aside), no line or paragraph separator and
// no bidirectional control, in which every backslash begins one of the log's
// escapes ("\\", "\xHH", "\uHHHH"), and which reads back to exactly the text
// that was logged. So no text from any source can forge a line, drive the
// terminal of whoever reads the log, reorder what it shows, or pass for an
// escape the log made.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tovlane::fuzz {

inline void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Checks one written line (without its "\n") against the text it was made from.
inline void check_log_line(std::string_view written, std::string_view logged) {
  check(is_valid_utf8(written), "a log line is valid UTF-8");
  std::string read_back;
  for (std::size_t i = 0; i < written.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_char_at(written.substr(i), &c);
    check((c >= 0x20 || c == '\t') && !(c >= 0x7F && c <= 0x9F), "no control in a log line");
    // Unicode's whole Bidi_Control set, the marks among them.
    const bool bidi_control = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                              (c >= 0x2066 && c <= 0x2069);
    check(c != 0x2028 && c != 0x2029 && !bidi_control, "no separator or bidirectional control in a log line");
    if (c != '\\') {
      read_back.append(written.substr(i, n));
      i += n;
      continue;
    }
    const std::string_view rest = written.substr(i + 1);
    check(!rest.empty(), "a backslash ends no log line");
    if (rest.front() == '\\') {
      read_back += '\\';
      i += 2;
      continue;
    }
    const std::size_t digits = rest.front() == 'x' ? 2 : rest.front() == 'u' ? 4 : 0;
    check(digits != 0 && rest.size() > digits, "a backslash begins one of the log's escapes");
    unsigned value = 0;
    const char* first = rest.data() + 1;
    const auto [end, ec] = std::from_chars(first, first + digits, value, 16);
    check(ec == std::errc{} && end == first + digits, "an escape has its hexadecimal digits");
    if (digits == 2) {
      read_back += static_cast<char>(value);
    } else {
      append_code_point(read_back, value);
    }
    i += 2 + digits;
  }
  check(read_back == logged, "a log line reads back to the text that was logged");
}

}  // namespace tovlane::fuzz
