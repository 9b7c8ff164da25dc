// Small text helpers shared by every module: UTF-8 checks and counting,
// lossy decoding of child output, and trimming by Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovlane {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Number of characters (code points) in UTF-8 text; an invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// True when every character of the text is Unicode white space (or it is empty).
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace tovlane
