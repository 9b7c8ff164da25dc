// Discord, as the server's bot sees it: binding a Discord server ("guild") to
// an account ("admin bot bind"), the word shown after a bind, and the owner's
// choice of who may register.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "admin/admin.hpp"
#include "supervision/env.hpp"

namespace tovlane {

// Who may register, as chosen: a registration word and, for "role", the role id.
struct RegistrationChoice {
  std::string mode;
  std::string role;
  bool operator==(const RegistrationChoice&) const = default;
};

// "open", "members" or "closed" (the role emptied), or "role" with a Discord
// role id; anything else is refused with its sentence.
std::expected<RegistrationChoice, std::string> registration_choice(std::string_view mode, std::string_view role);

// "bound" or "rebound" from a "guild <id> bound|rebound to <account>" answer;
// otherwise the trimmed line itself.
std::string bound_word(std::string_view line);

namespace admin {

// "admin bot bind <guild> <account> [--person] --no-register".
std::expected<std::string, AdminError> bind_guild(const std::string& program, const EnvMap& env,
                                                  std::string_view guild, std::string_view account, bool just_me);

}  // namespace admin
}  // namespace tovlane
