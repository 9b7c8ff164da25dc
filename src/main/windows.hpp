// The settings window shown and hidden from the tray, the window's close
// button and the `hide_window` command. Closing only hides it; it is never
// destroyed. Main thread only.
#pragma once

#include "interface/shell_api.hpp"

namespace tovlane {

// The Dock icon follows the settings window on macOS; Linux has no Dock
// icon of the application's own, so this does nothing here.
void set_dock_visible(ShellApi& shell, bool visible);

// Shows, unminimizes and focuses the window labelled "main", when there is one.
void show_main_window(ShellApi& shell);

// Hides the window labelled "main", when there is one.
void hide_main_window(ShellApi& shell);

}  // namespace tovlane
