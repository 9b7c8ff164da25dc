// The two events the settings page listens for: "tovlane://changed" (read the
// state again) and "tovlane://show" (bring a screen forward). Any thread; a
// send that fails is ignored by every caller, so these answer nothing.
#pragma once

#include <string_view>

#include "interface/shell_api.hpp"

namespace tovlane {

inline constexpr std::string_view EVENT_CHANGED = "tovlane://changed";
inline constexpr std::string_view EVENT_SHOW = "tovlane://show";

void emit_changed(ShellApi& shell);
void emit_show_settings(ShellApi& shell);

}  // namespace tovlane
