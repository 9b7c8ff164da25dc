/*
 * Parses the program's account listing into rows, runs its account commands and brings the app's
 * state in line with the rows. The admin functions check names and ids before they start the
 * program, and creating an account or changing the owner's link also reads the listing again, so
 * the caller gets the answer and fresh rows together. The first row is treated as the owner
 * throughout. App takes the rows in, then settles the configuration values that depend on them,
 * and saves and restarts only when those change.
 */
#include "accounts.hpp"

#include <map>

#include "app.hpp"
#include "text.hpp"

namespace tovlane {
namespace {

bool starts_a_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// A row needs a name as its second word and both clips= and created= after it; headings and other
// text are skipped. "1 ann clips=3 created=x discord=-" gives ann without a Discord id. Rows keep
// the listing's order, which matters because the first one is the owner.
std::vector<AccountRow> parse_accounts(std::string_view listing) {
  std::vector<AccountRow> rows;
  for (const auto line : split_lines(listing)) {
    if (!admin::readable_line(line)) continue;
    const auto words = split_words(line);
    if (words.size() < 2 || !starts_a_name(words[1].front())) continue;
    std::map<std::string_view, std::string_view> keys;
    for (std::size_t i = 2; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      // Split at the first "=", so a value may itself contain one; a repeated key keeps its last
      // value. The views point into the listing, hence the copies made for the row.
      if (eq != std::string_view::npos) keys[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    if (!keys.contains("clips") || !keys.contains("created")) continue;
    AccountRow row{std::string(words[1]), std::nullopt};
    if (const auto d = keys.find("discord"); d != keys.end() && d->second != "-") row.discord = std::string(d->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Shortens the program's answer to a brief result: "ann unlinked from 5" becomes "unlinked", and
// "ann: no Discord link" loses its prefix. An answer of no known shape comes back whole, trimmed.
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

// A failed reading becomes an absent list rather than an error, because the command before it has
// already succeeded and must not be reported as failed.
std::optional<std::vector<AccountRow>> read_again(const std::string& program, const EnvMap& env) {
  auto list = read_accounts(program, env);
  if (!list) return std::nullopt;
  return std::move(*list);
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
  // The password is handed over apart from the arguments, since a process's argument list can be
  // read by others on the machine.
  auto out = run_whole(program, env, {"admin", "users", "create", std::string(trim(name))}, password.view());
  // Cleared before the result is looked at, so that success and failure both pass through it.
  password.clear();
  if (!out) return std::unexpected(out.error().sentence());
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

std::expected<AnsweredWithList, std::string> owner_discord(const std::string& program,
                                                           const std::expected<EnvMap, std::string>& env,
                                                           std::optional<std::string_view> id) {
  if (!env) return std::unexpected(env.error());
  auto list = read_accounts(program, *env);
  if (!list) return std::unexpected(list.error().sentence());
  if (list->empty()) return std::unexpected(std::string("no account yet"));
  // Refers into list, which therefore has to stay untouched until the command has run.
  const std::string& owner = list->front().name;
  // An absent id means unlink; a given one is still checked by link_discord.
  auto line = id ? link_discord(program, *env, owner, *id) : unlink_discord(program, *env, owner);
  if (!line) return std::unexpected(line.error().sentence());
  return AnsweredWithList{std::move(*line), read_again(program, *env)};
}

}  // namespace admin

// An empty listing clears the owner id and both name lists. The derivation comes last because it
// reads the names filled in here.
void App::set_accounts(const std::vector<AccountRow>& rows) {
  owner_id = !rows.empty() && rows.front().discord ? *rows.front().discord : std::string();
  linked_accounts.clear();
  accounts.clear();
  for (const auto& row : rows) {
    if (row.discord) linked_accounts.push_back(row.name);
    accounts.push_back(row.name);
  }
  derive_from_accounts();
}

void App::derive_from_accounts() {
  Config copy = config();
  bool owner_changed = false;
  bool registration_takes_over = false;
  // True just for the first non-empty listing: the flag is saved and not reset here, so a later
  // empty listing does not make the next account count as the first.
  if (!accounts.empty() && !copy.accounts_seen) {
    copy.accounts_seen = true;
    owner_changed = copy.settle_drop_folder_owner(accounts);
    registration_takes_over = registration_value(copy).has_value();
  } else {
    owner_changed = copy.settle_drop_folder_owner(accounts);
    // Later listings end here unless the drop folder's owner changed, so an ordinary refresh
    // neither saves nor restarts.
    if (!owner_changed) return;
  }
  // A failed save returns before any restart, which would otherwise run on values that were not
  // kept.
  if (auto saved = save_config(std::move(copy)); !saved) {
    log("account: could not keep that an account exists: " + saved.error());
    return;
  }
  if (owner_changed) {
    // Read from config() because copy has been moved from.
    const std::string& owner = config().drop_folder_owner;
    log(owner.empty() ? std::string("drop folder: no account owns it any more; the instance restarts without the watcher")
                      : "drop folder: owned by " + owner + "; the instance restarts to watch it");
  }
  if (registration_takes_over) log("account: the first account exists; who may register takes over");
  // A first account that changes neither value has its flag saved but needs no restart.
  if (!owner_changed && !registration_takes_over) return;
  if (ready()) restart_on_saved_values();  // not while an update installs
}

}  // namespace tovlane
