#include "admin/accounts.hpp"

#include <map>

#include "base/text.hpp"
#include "supervision/server_values.hpp"

namespace tovlane {
namespace {

// Plain range comparisons do not depend on the locale and also hold for a negative char, which
// std::isalnum must not be given.
bool starts_a_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// For example, "user ann clips=3 created=x discord=-" gives the row "ann" without a link, and the
// same line without "created=" gives no row. The map holds views into the listing, and only the
// name and the link are copied out.
std::vector<AccountRow> parse_accounts(std::string_view listing) {
  std::vector<AccountRow> rows;
  for (const auto line : split_lines(listing)) {
    if (!admin::readable_line(line)) continue;
    const auto words = split_words(line);
    if (words.size() < 2 || !starts_a_name(words[1].front())) continue;
    std::map<std::string_view, std::string_view> keys;
    for (std::size_t i = 2; i < words.size(); ++i) {
      // The split is at the first "=", so "a=b=c" stores "b=c" under "a". A key given twice keeps
      // its last value, and a word without "=" is ignored.
      const auto eq = words[i].find('=');
      if (eq != std::string_view::npos) keys[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    if (!keys.contains("clips") || !keys.contains("created")) continue;
    AccountRow row{std::string(words[1]), std::nullopt};
    if (const auto d = keys.find("discord"); d != keys.end() && d->second != "-") row.discord = std::string(d->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The tests go by word position: "linked" must come first, but "unlinked from" must be the second
// and third words, as in "ann unlinked from 123". An answer that fits no form is passed on
// trimmed.
std::string owner_said_word(std::string_view answer) {
  const auto line = trim(answer);
  const auto words = split_words(line);
  if (!words.empty() && words[0] == "linked") return "linked";
  if (words.size() >= 3 && words[1] == "unlinked" && words[2] == "from") return "unlinked";
  if (line.ends_with(": no Discord link")) return "no Discord link";
  return std::string(line);
}

namespace admin {
namespace {

using Kind = AdminError::Kind;

// Drops the reason for a failed read, because the change made before it has already succeeded.
std::optional<std::vector<AccountRow>> read_again(const std::string& program, const EnvMap& env) {
  auto list = read_accounts(program, env);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The server's refusal of a name it already holds, said in the page's own
// words; any other failure keeps its sentence.
std::string creation_refusal(const AdminError& error) {
  if (error.kind == Kind::Failed) {
    constexpr std::string_view head = "error: account ";
    constexpr std::string_view tail = " already exists";
    const std::string_view said = trim(error.text);
    if (said.size() > head.size() + tail.size() && said.starts_with(head) && said.ends_with(tail)) {
      const auto name = said.substr(head.size(), said.size() - head.size() - tail.size());
      if (is_account_name(name)) return "an account named " + std::string(name) + " already exists";
    }
  }
  return error.sentence();
}

}  // namespace

std::expected<std::vector<AccountRow>, AdminError> read_accounts(const std::string& program, const EnvMap& env) {
  auto listing = run_whole(program, env, {"admin", "users"});
  if (!listing) return std::unexpected(std::move(listing.error()));
  return parse_accounts(*listing);
}

std::expected<AnsweredWithList, std::string> create_account(const std::string& program, const EnvMap& env,
                                                            std::string_view name, Secret password) {
  if (auto ok = check(is_account_name(name), Kind::AccountName); !ok) return std::unexpected(ok.error().sentence());
  auto out = run_whole(program, env, {"admin", "users", "create", std::string(trim(name))}, password.view());
  password.clear();
  if (!out) return std::unexpected(creation_refusal(out.error()));
  AnsweredWithList answered{first_line(*out), std::nullopt};
  answered.fresh = read_again(program, env);
  return answered;
}

std::expected<std::string, AdminError> link_discord(const std::string& program, const EnvMap& env,
                                                    std::string_view account, std::string_view id) {
  if (auto ok = check(is_account_name(account), Kind::AccountName); !ok) return std::unexpected(ok.error());
  if (auto ok = check(is_discord_id(id), Kind::UserId); !ok) return std::unexpected(ok.error());
  return run(program, env, {"admin", "users", "link", std::string(trim(account)), std::string(trim(id))});
}

std::expected<std::string, AdminError> unlink_discord(const std::string& program, const EnvMap& env,
                                                      std::string_view account) {
  if (auto ok = check(is_account_name(account), Kind::AccountName); !ok) return std::unexpected(ok.error());
  return run(program, env, {"admin", "users", "unlink", std::string(trim(account))});
}

// Runs up to three children in order: the listing that finds the owner, the change itself, and the
// listing read again.
std::expected<AnsweredWithList, std::string> owner_discord(const std::string& program,
                                                           const std::expected<EnvMap, std::string>& env,
                                                           std::optional<std::string_view> id) {
  if (!env) return std::unexpected(env.error());
  auto list = read_accounts(program, *env);
  if (!list) return std::unexpected(list.error().sentence());
  // This must come before front(), which is undefined on an empty vector.
  if (list->empty()) return std::unexpected(std::string("no account yet"));
  // A reference into the first listing, which therefore has to stay alive until the link or unlink
  // call returns.
  const std::string& owner = list->front().name;
  auto line = id ? link_discord(program, *env, owner, *id) : unlink_discord(program, *env, owner);
  if (!line) return std::unexpected(line.error().sentence());
  return AnsweredWithList{std::move(*line), read_again(program, *env)};
}

}  // namespace admin

}  // namespace tovlane
