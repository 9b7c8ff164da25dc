// The update check and install: the command bodies.
#include <mutex>

#include "commands/features.hpp"
#include "interface/ui.hpp"

namespace tovlane {

std::optional<Answer> update_commands(CommandContext& ctx, std::string_view name, TakenArgs& /*args*/) {
  if (name != "check_update" && name != "apply_update") return std::nullopt;
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  if (name == "check_update") {
    app.request_update_check();
  } else {
    app.ask_for_install();
  }
  return build_ui_state(app).to_json();
}

}  // namespace tovlane
