/*
 * Builds the update page's address from the splash and hands it to the shell, which gets either a
 * new address for the open window or a new window with its look. The shell is asked on each call
 * whether the window exists, so the only state kept here is the trace switch.
 */
#include "main/update_window.hpp"

#include <cstdio>
#include <string>

namespace tovlane {

namespace {
constexpr std::string_view UPDATE_WINDOW = "update";
constexpr int UPDATE_WINDOW_WIDTH = 360;
constexpr int UPDATE_WINDOW_HEIGHT = 176;
}  // namespace

std::atomic<bool> UPDATE_WINDOW_TRACE{false};

void show_update_window(ShellApi& shell, const Splash& splash) {
  const std::string page = "update.html#" + splash.fragment();
  if (UPDATE_WINDOW_TRACE.load()) std::fprintf(stderr, "update window: %s\n", page.c_str());
  // An open window only follows the new fragment (the shell re-points it).
  if (shell.window_exists(UPDATE_WINDOW)) {
    (void)shell.window_open(UPDATE_WINDOW, page, "Tovlane", UPDATE_WINDOW_WIDTH, UPDATE_WINDOW_HEIGHT);
    return;
  }
  // The background has to be chosen before the window opens. It stays light when there is no main
  // window or no appearance name; the match is case-sensitive, so a name such as "DarkAqua" gives
  // 0x191816.
  bool dark = false;
  if (shell.window_exists("main")) {
    const auto appearance = shell.appearance_name();
    dark = appearance && appearance->find("Dark") != std::string::npos;
  }
  const WindowLook look{.resizable = false,
                        .decorated = false,
                        .always_on_top = true,
                        .take_focus = false,
                        .background = dark ? UPDATE_WINDOW_DARK : UPDATE_WINDOW_LIGHT};
  (void)shell.window_open_with(UPDATE_WINDOW, page, "Tovlane", UPDATE_WINDOW_WIDTH, UPDATE_WINDOW_HEIGHT, look);
}

void close_update_window(ShellApi& shell) {
  if (UPDATE_WINDOW_TRACE.load()) std::fprintf(stderr, "update window: closed\n");
  if (shell.window_exists(UPDATE_WINDOW)) shell.window_close(UPDATE_WINDOW);
}

}  // namespace tovlane
