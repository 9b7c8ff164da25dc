// The setup step: runs once on the main thread when the shell is up. It
// reads what the last install left (the arrival marker and the brake),
// starts supervising when the app is ready (or a Pass token is stored), shows
// the settings window when the owner has to see it, turns keep-awake on,
// opens the update window when an update just arrived or failed, builds the
// tray and starts the monitor and the ticker. The quit pipe's watcher,
// running since start-up, is handed the application first, so a quit asked
// for during start-up stops the app before it starts anything.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "interface/shell_api.hpp"
#include "main/quit_watch.hpp"
#include "main/ticker.hpp"
#include "posix/instance_lock.hpp"
#include "state/app.hpp"

namespace tovlane {

struct SetupDeps {
  std::function<bool(bool)> set_keep_awake;
  bool start_threads = true;
  QuitWatch* quit_watch = nullptr;  // watching the quit pipe since the lock was taken
  TickerDeps ticker;
};

// The error (a tray that could not be built) aborts start-up.
std::expected<void, std::string> setup(SharedApp& shared, ShellApi& shell, TrayHandles& tray, LockState& lock,
                                       const SetupDeps& deps);

}  // namespace tovlane
