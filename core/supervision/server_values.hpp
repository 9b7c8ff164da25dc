// The shapes of the values the media server and the Pass take: Discord
// server and user ids, account names, token ids, Pass names and Pass tokens.
// Every value an owner types is checked against them before a child is
// given it, and so is the Pass name the pass edge reports.
#pragma once

#include <string_view>

namespace tovlane {

// Each validator trims Unicode white space from both ends first; a caller
// that hands the value on to the server hands on the trimmed form.
// 15 to 25 ASCII digits.
bool is_guild_id(std::string_view text);
// 17 to 20 ASCII digits.
bool is_discord_id(std::string_view text);
// 3 to 32 ASCII letters, digits or "_".
bool is_account_name(std::string_view text);
// 1 to 64 ASCII letters or digits.
bool is_token_id(std::string_view text);
// 3 to 24 of a-z, 0-9 and "-", beginning and ending with a letter or digit,
// not "--" in the third and fourth place, not digits only.
bool is_pass_name(std::string_view text);
// The Pass-token prefix, 24 to 204 characters in all, then only ASCII letters,
// digits, "_" and "-".
bool is_pass_token(std::string_view text);

}  // namespace tovlane
