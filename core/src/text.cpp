/*
 * Code here that reads characters rests on sequence_length, which decodes one UTF-8 sequence or
 * reports 0; callers then stop or step a single byte, so bad input cannot stall a loop. trim,
 * split_lines and split_words return views into the caller's text, which must outlive them.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tovlane {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, 0 when invalid.
std::size_t sequence_length(std::string_view s, char32_t* out) {
  // The text must not be empty; the callers' loop conditions ensure that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. The bytes C0 80 decode to 0, below
    // 0x80, and are refused as overlong.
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
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not characters, even when the bit pattern fits.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// The zero-width space U+200B lies just past the range and does not count as white space.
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
  // The worst case is every byte invalid, each becoming the three bytes of U+FFFD.
  out.reserve(bytes.size() * 3);
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_length(bytes.substr(i), &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so a cut sequence gives one mark per byte: E2 82 41 becomes
      // two marks and "A".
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
    // The same stepping as decode_lossy, so the count equals the number of characters in its
    // output.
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
    // An invalid byte is not white space: it ends the trimming and is kept.
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  // Trailing: find the start of each last character by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    const auto n = sequence_length(text.substr(k, end - k), &cp);
    // The sequence must fill everything up to end. With 20 80, k moves back to the space, but n is
    // 1 and not 2, so both bytes stay.
    if (n != end - k || !is_unicode_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A final newline adds no empty line: "a\r\nb\n" gives "a" and "b", while "\n" alone gives one
  // empty line.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise this is where the current word began.
  std::size_t start = std::string_view::npos;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const auto n = sequence_length(text.substr(i), &cp);
    const bool space = n != 0 && is_unicode_space(cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n == 0 ? 1 : n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  // from_chars would stop quietly at the first other character, so the digits are checked
  // beforehand. "-5" and "++5" fail here.
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Overflow ends here: 18446744073709551616 gives none, not a wrapped or capped value.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace tovlane
