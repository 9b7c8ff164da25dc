/*
 * Pure syntax checks: each validator trims the text, then tests only that trimmed view. A true
 * result can therefore belong to text with outer white space, and a caller must trim again before
 * using the value.
 */
#include "admin.hpp"

#include <algorithm>

#include "build_settings.hpp"
#include "text.hpp"

namespace tovlane::admin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

}  // namespace

bool is_pass_name(std::string_view text) {
  const auto t = trim(text);
  if (t.size() < 3 || t.size() > 24) return false;
  if (!is_lower_or_digit(t.front()) || !is_lower_or_digit(t.back())) return false;
  if (!std::ranges::all_of(t, [](char c) { return is_lower_or_digit(c) || c == '-'; })) return false;
  // The size test keeps t[3] in range, since three characters are allowed. "ab--c" is refused
  // here, while "a--b" passes.
  if (t.size() >= 4 && t[2] == '-' && t[3] == '-') return false;
  return !std::ranges::all_of(t, is_digit);
}

bool is_discord_id(std::string_view text) {
  const auto t = trim(text);
  return t.size() >= 17 && t.size() <= 20 && std::ranges::all_of(t, is_digit);
}

bool is_pass_token(std::string_view text) {
  const auto t = trim(text);
  // The length includes the four-character prefix, so 20 to 200 characters follow it.
  if (!t.starts_with(PASS_TOKEN_PREFIX) || t.size() < 24 || t.size() > 204) return false;
  return std::ranges::all_of(t.substr(PASS_TOKEN_PREFIX.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
  });
}

}  // namespace tovlane::admin
