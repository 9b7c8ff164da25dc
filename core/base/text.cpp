/*
 * UTF-8 decoding and the text operations built on it. Scanning, counting, trimming and
 * lower-casing step through their input with sequence_length, which checks one character and gives
 * its byte length and code point. A length of 0 marks a bad byte, and each caller has its own way
 * past it: refuse, replace, count as one, stop or copy. Trimmed text, lines and words are views
 * into the caller's buffer, which must outlive them. The one thing kept between calls is the
 * locale used for case mapping.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tovlane {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, 0 when invalid.
std::size_t sequence_length(std::string_view s, char32_t* out) {
  // The first byte is read unchecked, so s must not be empty; utf8_char_at tests for that and the
  // loops call only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the lowest code point that needs this length. Bytes C3 A9 give 3, then (3 << 6) |
    // 0x29 = 0xE9, which is at least 0x80, so the length is 2.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 AF decodes to 0x2F, below 0x80), values past Unicode's end and
  // UTF-16 surrogates. *out is written only after this test, so it keeps its old value on failure.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::size_t utf8_char_at(std::string_view text, char32_t* code_point) {
  return text.empty() ? 0 : sequence_length(text, code_point);
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_length(bytes.substr(i), &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  // Sized once, never grown: the text may be a secret, and a grown string
  // leaves its old buffer behind unwiped.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The worst case is all bytes invalid, each becoming the three bytes of U+FFFD; valid characters
  // keep their length. Four bad bytes need 12, so the reserve is enough.
  out.reserve(bytes.size() * 3);
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_length(bytes.substr(i), &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not the whole broken sequence: E2 82 followed by "A" gives two U+FFFD
      // and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto n = sequence_length(text.substr(i), &cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view trim(std::string_view text) {
  // Leading: decode forward.
  std::size_t start = 0;
  char32_t cp;
  while (start < text.size()) {
    const auto n = sequence_length(text.substr(start), &cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  // Trailing: find the start of each last character by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    const auto n = sequence_length(text.substr(k, end - k), &cp);
    // The decoded length must fill the whole span back to k. In "A" followed by a stray 80, k
    // lands on "A" with n = 1 but a span of 2, so trimming stops and the bad byte stays.
    if (n != end - k || !is_unicode_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Leaving here matters: npos + 1 wraps to 0, so remove_prefix would drop nothing and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

// Bytes taken by the character at the start of s and whether it is white space
// (an invalid byte is one non-space character).
std::size_t char_at(std::string_view s, bool* space) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) {
    *space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    return 1;
  }
  char32_t cp;
  const auto n = sequence_length(s, &cp);
  *space = n != 0 && is_unicode_space(cp);
  return n == 0 ? 1 : n;
}

// The reverse of sequence_length, for code points it accepts: 0xE9 becomes 0xC0 | 3 and 0x80 |
// 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode case table, whatever the process's own locale.
locale_t unicode_locale() {
  // Created once and kept for the life of the process. newlocale gives null on failure, and
  // lower_case then leaves characters beyond ASCII unchanged.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string_view next_word(std::string_view& text) {
  // Child output is nearly all ASCII: decide those bytes on the spot.
  const auto skip = [&](std::size_t i, bool want_space) {
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      bool space;
      std::size_t n = 1;
      if (b < 0x80) {
        space = b == ' ' || (b >= 0x09 && b <= 0x0D);
      } else {
        n = char_at(text.substr(i), &space);
      }
      if (space != want_space) break;
      i += n;
    }
    return i;
  };
  const std::size_t start = skip(0, true);
  // For "  ab c", start is 2 and end is 4: the word is "ab" and " c" remains. The word is empty
  // only when no more than white space was left, which is what split_words stops on.
  const std::size_t end = skip(start, false);
  const auto word = text.substr(start, end - start);
  text.remove_prefix(end);
  return word;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto w = next_word(text); !w.empty(); w = next_word(text)) out.push_back(w);
  return out;
}

std::string lower_case(std::string_view text) {
  const locale_t loc = unicode_locale();
  std::string out;
  // Only a first size, since a lower-case form can be longer: U+023A takes two bytes, its lower
  // case U+2C65 three.
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const auto n = sequence_length(text.substr(i), &cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else if (loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    }
    append_utf8(out, lower);
    i += n;
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  // The digit test also refuses blanks, a minus and a second plus, so "++5" gives none.
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars reports overflow through ec: 18446744073709551615 is accepted, one more is not.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace tovlane
