// Accounts, the Pass token, Discord, capture tools, upload tokens and the drop folder: the command bodies.
#include "feature_commands.hpp"

namespace tovlane {

std::optional<Answer> account_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  (void)ctx;
  (void)name;
  (void)args;
  return std::nullopt;
}

}  // namespace tovlane
