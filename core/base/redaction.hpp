// Keeping secrets out of text: the token characters Pass and bearer tokens are
// made of, the removal of known secret values from a text, and how much of a
// line cut short may be kept when what followed the cut is never seen.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace tovlane {

// What a removed secret reads as.
inline constexpr std::string_view REDACTED = "(redacted)";

// A JSON web token (a bearer token) starts with the Base64 of "{\"".
inline constexpr std::string_view JWT_PREFIX = "eyJ";

// An ASCII letter or digit, ".", "_" or "-": what Pass and bearer tokens are made of.
bool is_token_char(char c);

// The text with every occurrence of each non-empty value replaced by
// "(redacted)". Occurrences that overlap (one value inside or across another,
// or a value overlapping itself) go as one, so no part of either is left;
// occurrences that only touch go one by one.
std::string redact_values(std::string_view text, std::span<const Secret> secrets);

// How many bytes at the start of `head`, a line cut short whose continuation
// is lost, may be kept. The rest is the end that could be the start of a
// secret carried on past the cut, which no redaction could recognise any
// more: a proper prefix of one of the values, or whatever in the token run
// reaching the cut could begin a Pass token or a bearer token. Cutting there
// may split what redaction would have removed whole before it, so that is
// looked at again, until a kept line ends in nothing that could be part of
// a secret. What is kept is redacted as any line is.
std::size_t kept_before_cut(std::string_view head, std::span<const Secret> values);

}  // namespace tovlane
