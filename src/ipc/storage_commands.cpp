// The live store and the picked card with its checks: the command bodies.
#include "feature_commands.hpp"

namespace tovlane {

std::optional<Answer> storage_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  (void)ctx;
  (void)name;
  (void)args;
  return std::nullopt;
}

}  // namespace tovlane
