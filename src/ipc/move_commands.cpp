// The storage move, the store switch, the kept keys and restore: the command bodies.
#include "feature_commands.hpp"

namespace tovlane {

std::optional<Answer> move_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  (void)ctx;
  (void)name;
  (void)args;
  return std::nullopt;
}

}  // namespace tovlane
