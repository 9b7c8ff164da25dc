// The main-thread handlers (tray menu and click, window close) and the quit
// paths that end in the supervisor's orderly stop.
#pragma once

#include <chrono>
#include <string_view>

#include "commands/events.hpp"
#include "interface/shell_api.hpp"
#include "state/app.hpp"

namespace tovlane {

// A quit asked for from another process (a signal or "--quit", through the
// quit pipe; see QuitWatch): logs it and quits.
void quit_from_outside(SharedApp& shared);

// How long the final exit waits for the children to stop.
inline constexpr std::chrono::seconds QUIT_BUDGET_SECS{63};

// The last step before the process exits. A restore under way is waited for
// until `budget` after the quit was asked for; past it its run (the server's
// own process group) is ended, so that no child outlives the app.
void final_stop(SharedApp& shared, std::chrono::milliseconds budget = QUIT_BUDGET_SECS);

// An exit request from the shell without an exit code: refused, and turned
// into the orderly quit.
void on_exit_requested(SharedApp& shared);
// The desktop ends the application and will not wait to be asked: quit, then
// tick the supervisor every 500 ms until the children have stopped or the
// budget is spent. Returns when the process may end.
void on_final_exit(SharedApp& shared, std::chrono::milliseconds budget = QUIT_BUDGET_SECS);

// How long after the tray is built a desktop gets to show a tray host.
inline constexpr std::chrono::seconds TRAY_HOST_WAIT{5};
// Once, TRAY_HOST_WAIT after the tray was built: on a desktop with no tray
// host the icon shows nowhere, so the owner is told (in the log) how to reach
// the app and the window shows whatever "Open hidden" says. Main thread.
void on_tray_host_wait_over(SharedApp& shared, ShellApi& shell);

void on_tray_menu(SharedApp& shared, ShellApi& shell, std::string_view id);
void on_tray_activate(ShellApi& shell);
// A window's close button; true when the close is prevented.
bool on_close_requested(ShellApi& shell, std::string_view label);

}  // namespace tovlane
