/*
 * Checks the form of typed and reported values without asking any service whether they exist. Each
 * check trims a view of the text and leaves the caller's string as it was, so " abc " passes as an
 * account name though its spaces are still there.
 */
#include "supervision/server_values.hpp"

#include <algorithm>
#include <cstddef>

#include "base/build_settings.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// The trimmed text has min to max characters, each passing `ok`. Every
// accepted character is ASCII, so bytes count as characters.
template <class Pred>
bool all_within(std::string_view text, std::size_t min, std::size_t max, Pred ok) {
  const auto t = trim(text);
  return t.size() >= min && t.size() <= max && std::ranges::all_of(t, ok);
}

}  // namespace

bool is_guild_id(std::string_view text) { return all_within(text, 15, 25, is_digit); }

bool is_discord_id(std::string_view text) { return all_within(text, 17, 20, is_digit); }

bool is_account_name(std::string_view text) {
  return all_within(text, 3, 32, [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

bool is_token_id(std::string_view text) {
  return all_within(text, 1, 64, [](char c) { return is_letter(c) || is_digit(c); });
}

bool is_pass_name(std::string_view text) {
  const auto t = trim(text);
  if (t.size() < 3 || t.size() > 24) return false;
  if (!is_lower_or_digit(t.front()) || !is_lower_or_digit(t.back())) return false;
  if (!std::ranges::all_of(t, [](char c) { return is_lower_or_digit(c) || c == '-'; })) return false;
  // Reserved host name forms such as "xn--abc" are refused here; "a--b" passes, as its hyphens
  // stand second and third. The size test keeps the two indexes inside a three-character name.
  if (t.size() >= 4 && t[2] == '-' && t[3] == '-') return false;
  return !std::ranges::all_of(t, is_digit);
}

bool is_pass_token(std::string_view text) {
  const auto t = trim(text);
  // The prefix is tested first, so the substr below cannot start past the end. The length limits
  // count the prefix too.
  if (!t.starts_with(PASS_TOKEN_PREFIX) || t.size() < 24 || t.size() > 204) return false;
  return std::ranges::all_of(t.substr(PASS_TOKEN_PREFIX.size()),
                             [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; });
}

}  // namespace tovlane
