/*
 * Turns the text printed by the "admin tokens" commands into rows, an answer line or a secret URL.
 * The functions that take an account or token id check it first, then run the command and hand its
 * output to the parsers above them. Failures of a check or a run reach the caller as plain
 * sentences. Minting also reads the account list first, and wipes the command's output once the
 * URL is taken from it.
 */
#include "admin/tokens.hpp"

#include "admin/accounts.hpp"
#include "admin/admin.hpp"
#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "supervision/server_values.hpp"

namespace tovlane {
namespace {

constexpr std::string_view NOT_AN_AUTO_URL = "that did not come back as a Tovlane Auto URL; nothing was kept";

// The name after the first "name=" anywhere in the line.
std::string token_name(std::string_view line) {
  // A quoted name may hold spaces: name="my pc" gives my pc, while name=my pc gives only my.
  const auto at = line.find("name=");
  if (at == std::string_view::npos) return {};
  auto rest = line.substr(at + 5);
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    // With no closing quote find gives npos, and substr then runs to the end of the line.
    return std::string(rest.substr(0, rest.find('"')));
  }
  const auto words = split_words(rest);  // white space after the "=" is skipped
  return words.empty() ? std::string() : std::string(words[0]);
}

std::string value_or(std::string_view line, std::string_view key, std::string_view fallback) {
  return std::string(admin::word_value(line, key).value_or(fallback));
}

}  // namespace

std::vector<TokenRow> parse_tokens(std::string_view listing) {
  std::vector<TokenRow> rows;
  for (const auto line : split_lines(listing)) {
    if (!admin::readable_line(line)) continue;
    const auto words = split_words(line);
    // Lines that are not token rows are skipped, not treated as errors, so a listing without any
    // gives an empty vector. The size test must stay ahead of words[1].
    if (words.size() < 2 || !is_token_id(words[0]) || !words[1].starts_with(UPLOAD_TOKEN_PREFIX)) continue;
    rows.push_back(TokenRow{std::string(words[0]), token_name(line), value_or(line, "scopes=", ""),
                            value_or(line, "created=", ""), value_or(line, "last_used=", "never")});
  }
  return rows;
}

// The result is a view into the caller's text, valid only while that text lives unchanged.
std::optional<std::string_view> auto_url_in(std::string_view minted) {
  const auto url = trim(minted);
  // Requiring a single word refuses a URL that arrives with other text around it.
  if (split_words(url).size() != 1 || !url.starts_with("https://") || url.find("/in/auto/") == std::string_view::npos) {
    return std::nullopt;
  }
  return url;
}

namespace admin {

using Kind = AdminError::Kind;

std::expected<std::vector<TokenRow>, std::string> list_upload_tokens(const std::string& program, const EnvMap& env,
                                                                     std::string_view account) {
  if (auto ok = check(is_account_name(account), Kind::AccountName); !ok) return std::unexpected(ok.error().sentence());
  auto listing = run_whole(program, env, {"admin", "tokens", "list", std::string(trim(account))});
  if (!listing) return std::unexpected(listing.error().sentence());
  return parse_tokens(*listing);
}

std::expected<std::string, std::string> revoke_upload_token(const std::string& program, const EnvMap& env,
                                                            std::string_view account, std::string_view id) {
  if (auto ok = check(is_account_name(account), Kind::AccountName); !ok) return std::unexpected(ok.error().sentence());
  if (auto ok = check(is_token_id(id), Kind::TokenId); !ok) return std::unexpected(ok.error().sentence());
  auto line = run(program, env, {"admin", "tokens", "revoke", std::string(trim(account)), std::string(trim(id))});
  if (!line) return std::unexpected(line.error().sentence());
  return std::move(*line);
}

std::expected<Secret, std::string> mint_auto_url(const std::string& program, const EnvMap& env) {
  auto list = read_accounts(program, env);
  if (!list) return std::unexpected(list.error().sentence());
  // Must precede front(), which is undefined on an empty list.
  if (list->empty()) return std::unexpected(std::string("no account yet"));
  const std::string& owner = list->front().name;
  // A listed name passes the same check as a typed one before it becomes an argument.
  if (auto ok = check(is_account_name(owner), Kind::AccountName); !ok) return std::unexpected(ok.error().sentence());
  auto out = run_whole(program, env, {"admin", "tokens", "mint", std::string(trim(owner)), "--scopes", "autofetch"});
  if (!out) return std::unexpected(out.error().sentence());
  const auto url = auto_url_in(*out);
  const bool accepted = url.has_value();
  // The view points into the output, so the verdict and the Secret are both taken before the wipe,
  // and url is not read after it. The wipe runs for refused output too.
  Secret answer = accepted ? Secret(*url) : Secret();
  wipe(*out);
  if (!accepted) return std::unexpected(std::string(NOT_AN_AUTO_URL));
  return answer;
}

}  // namespace admin
}  // namespace tovlane
