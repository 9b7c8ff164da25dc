// The server's accounts as the app knows them: the listing ("admin users")
// and its line grammar, creating an account (the password goes to the
// child's standard input only), and linking or unlinking the owner's Discord
// user id. The owner is the first account of the server's listing. What the
// App derives from a fresh list is the App's own (`App::set_accounts`).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/admin.hpp"
#include "base/secret.hpp"
#include "supervision/env.hpp"

namespace tovlane {

// One account as the app keeps it.
struct AccountRow {
  std::string name;
  std::optional<std::string> discord;  // the linked Discord user id, when there is one
  bool operator==(const AccountRow&) const = default;
};

// The account lines of a listing, in order: a line of at least two words
// whose second word (the name) begins with an ASCII letter, digit or "_" and
// that has both a "clips=" and a "created=" word. "discord=" gives the link;
// absent or "-" is none. Every other line is skipped.
std::vector<AccountRow> parse_accounts(std::string_view listing);

// What the owner sees after a link or unlink: "linked", "unlinked",
// "no Discord link", or the server's line itself.
std::string owner_said_word(std::string_view answer);

// An admin act that answers its line and, when it succeeded, the listing read
// again right after (none when that second listing failed).
struct AnsweredWithList {
  std::string line;
  std::optional<std::vector<AccountRow>> fresh;
};

namespace admin {

// "admin users".
std::expected<std::vector<AccountRow>, AdminError> read_accounts(const std::string& program, const EnvMap& env);

// "admin users create <name>" with the password's bytes, exactly as given, on
// standard input; the password is wiped when this returns, whatever happened.
std::expected<AnsweredWithList, std::string> create_account(const std::string& program, const EnvMap& env,
                                                            std::string_view name, Secret password);

// "admin users link <account> <id>" and "admin users unlink <account>".
std::expected<std::string, AdminError> link_discord(const std::string& program, const EnvMap& env,
                                                    std::string_view account, std::string_view id);
std::expected<std::string, AdminError> unlink_discord(const std::string& program, const EnvMap& env,
                                                      std::string_view account);

// Links (with an id) or unlinks (without) the Discord user id of the owner,
// the first listed account: "no account yet" when there is none. `env` may
// carry why the environment could not be built, which is then the failure.
std::expected<AnsweredWithList, std::string> owner_discord(const std::string& program,
                                                           const std::expected<EnvMap, std::string>& env,
                                                           std::optional<std::string_view> id);

}  // namespace admin
}  // namespace tovlane
