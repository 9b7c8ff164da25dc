// Small text helpers shared by every module: UTF-8 checks and counting,
// lossy decoding of child output, trimming by Unicode white space, and the
// splitting into lines and words that every reader of a child's output uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlane {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length in bytes of the well-formed UTF-8 character the text starts
// with, its code point in `code_point`; 0 when it starts with none (or is empty).
std::size_t utf8_char_at(std::string_view text, char32_t* code_point);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Number of characters (code points) in UTF-8 text; an invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// True when every character of the text is Unicode white space (or it is empty).
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// The lines of a text, split at "\n", each without a "\r" at its end (the
// last line's too). A text ending in "\n" has no empty last line; the empty
// text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);
// The next word of the text (an invalid byte counts as a character of a
// word), the text advanced past it; empty at the end. For readers that stop early.
std::string_view next_word(std::string_view& text);

// The text in lower case, character by character (invalid bytes kept as they are).
std::string lower_case(std::string_view text);

// A decimal unsigned 64-bit number with one optional leading "+"; none for
// anything else, the empty text and a value past 64 bits included.
std::optional<std::uint64_t> parse_u64(std::string_view word);

}  // namespace tovlane
