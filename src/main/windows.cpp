/*
 * Shows and hides the window labelled "main" through the shell and leaves a missing one alone; the
 * Dock call is made either way, before showing and after hiding.
 */
#include "main/windows.hpp"

namespace tovlane {

namespace {
constexpr std::string_view MAIN_WINDOW = "main";
}  // namespace

void set_dock_visible(ShellApi& /*shell*/, bool /*visible*/) {}

void show_main_window(ShellApi& shell) {
  set_dock_visible(shell, true);
  if (shell.window_exists(MAIN_WINDOW)) shell.window_show(MAIN_WINDOW);
}

void hide_main_window(ShellApi& shell) {
  if (shell.window_exists(MAIN_WINDOW)) shell.window_hide(MAIN_WINDOW);
  set_dock_visible(shell, false);
}

}  // namespace tovlane
