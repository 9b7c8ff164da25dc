/*
 * Checks a registration choice, shortens a bind answer for display, and binds a guild through the
 * admin command. Nothing is kept between calls; input is tested before use and passed on trimmed.
 */
#include "admin/discord.hpp"

#include "base/text.hpp"
#include "supervision/server_values.hpp"

namespace tovlane {

std::expected<RegistrationChoice, std::string> registration_choice(std::string_view mode, std::string_view role) {
  const auto m = trim(mode);
  if (m == "open" || m == "members" || m == "closed") return RegistrationChoice{std::string(m), {}};
  if (m == "role") {
    if (!is_discord_id(role)) {
      return std::unexpected(std::string("that is not a Discord role id: 17 to 20 digits, nothing else"));
    }
    // Only this branch fills the role; the other modes return it empty even when the caller passed
    // one.
    return RegistrationChoice{"role", std::string(trim(role))};
  }
  return std::unexpected(std::string("that is not a choice of who may register"));
}

std::string bound_word(std::string_view line) {
  const auto words = split_words(line);
  // The size test guards the four indexes below it. The account after "to" is not checked, so
  // "guild <id> rebound to" still gives "rebound".
  if (words.size() >= 4 && words[0] == "guild" && is_guild_id(words[1]) &&
      (words[2] == "bound" || words[2] == "rebound") && words[3] == "to") {
    return std::string(words[2]);
  }
  return std::string(trim(line));
}

namespace admin {

std::expected<std::string, AdminError> bind_guild(const std::string& program, const EnvMap& env,
                                                  std::string_view guild, std::string_view account, bool just_me) {
  // Both checks come before the run, so a refused id or name starts no command.
  if (auto ok = check(is_guild_id(guild), AdminError::Kind::ServerId); !ok) return std::unexpected(ok.error());
  if (auto ok = check(is_account_name(account), AdminError::Kind::AccountName); !ok) return std::unexpected(ok.error());
  std::vector<std::string> args{"admin", "bot", "bind", std::string(trim(guild)), std::string(trim(account))};
  if (just_me) args.emplace_back("--person");
  args.emplace_back("--no-register");
  return run(program, env, args);
}

}  // namespace admin
}  // namespace tovlane
