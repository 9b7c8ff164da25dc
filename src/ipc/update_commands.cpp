// The update check and install: the command bodies.
#include "feature_commands.hpp"

namespace tovlane {

std::optional<Answer> update_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  (void)ctx;
  (void)name;
  (void)args;
  return std::nullopt;
}

}  // namespace tovlane
