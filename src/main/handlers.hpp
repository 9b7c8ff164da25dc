// The main-thread handlers (tray menu and click, window close) and the quit
// paths that end in the supervisor's orderly stop.
#pragma once

#include <string_view>

#include "app.hpp"
#include "events.hpp"
#include "shell_api.hpp"

namespace tovlane {

// The quit-pipe watcher's body: waits for a byte (or the pipe's end) and quits.
void quit_watcher(SharedApp& shared, int pipe_read);

// The last step before the process exits.
void final_stop(SharedApp& shared);

void on_tray_menu(SharedApp& shared, ShellApi& shell, std::string_view id);
void on_tray_activate(ShellApi& shell);
// A window's close button; true when the close is prevented.
bool on_close_requested(ShellApi& shell, std::string_view label);

}  // namespace tovlane
