// The server's administration: the validators of values the owner types
// before any admin command line is built.
#pragma once

#include <string_view>

namespace tovlane::admin {

// 3 to 24 of a-z, 0-9 and "-", beginning and ending with a letter or digit,
// not "--" in the third and fourth place, not digits only (trimmed).
bool is_pass_name(std::string_view text);
// 17 to 20 ASCII digits (trimmed).
bool is_discord_id(std::string_view text);
// The Pass-token prefix, 24 to 204 characters in all, then only ASCII letters,
// digits, "_" and "-" (trimmed).
bool is_pass_token(std::string_view text);

}  // namespace tovlane::admin
