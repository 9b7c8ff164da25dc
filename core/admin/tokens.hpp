// Upload tokens of a server account, as the Capture screen lists and revokes
// them ("admin tokens list|revoke"), and the Auto URL: a server address minted
// with the "autofetch" scope for the owner, a secret that only the command's
// reply ever holds.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "supervision/env.hpp"

namespace tovlane {

// One upload token as the server lists it.
struct TokenRow {
  std::string id;
  std::string name;       // empty when none is given
  std::string scopes;     // empty when absent
  std::string created;    // empty when absent
  std::string last_used;  // "never" when absent
  bool operator==(const TokenRow&) const = default;
};

// The token lines of a listing, in order: the first word a token id, the
// second beginning with the server's upload-token prefix. `name` is read from
// the first "name=" of the line (a double quote runs to the next one or to the
// end of the line; else the next word); the rest from their "key=" words.
std::vector<TokenRow> parse_tokens(std::string_view listing);

// The Auto URL in what the mint printed: the whole output trimmed, accepted
// only as one word beginning "https://" and holding "/in/auto/".
std::optional<std::string_view> auto_url_in(std::string_view minted);

namespace admin {

// "admin tokens list <account>".
std::expected<std::vector<TokenRow>, std::string> list_upload_tokens(const std::string& program, const EnvMap& env,
                                                                     std::string_view account);
// "admin tokens revoke <account> <id>": the server's answer line.
std::expected<std::string, std::string> revoke_upload_token(const std::string& program, const EnvMap& env,
                                                            std::string_view account, std::string_view id);
// Mints an Auto URL for the owner (the first listed account).
std::expected<Secret, std::string> mint_auto_url(const std::string& program, const EnvMap& env);

}  // namespace admin
}  // namespace tovlane
