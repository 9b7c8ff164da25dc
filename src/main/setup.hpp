// The setup step: runs once on the main thread when the shell is up. It
// starts supervising when the app is ready (or a Pass token is stored), shows
// the settings window when the owner has to see it, turns keep-awake on,
// builds the tray and starts the quit watcher, the monitor and the ticker.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app.hpp"
#include "posix/instance_lock.hpp"
#include "shell_api.hpp"
#include "ticker.hpp"

namespace tovlane {

struct SetupDeps {
  std::function<bool(bool)> set_keep_awake;
  bool start_threads = true;
};

// The error (a tray that could not be built) aborts start-up.
std::expected<void, std::string> setup(SharedApp& shared, ShellApi& shell, TrayHandles& tray, LockState& lock,
                                       const SetupDeps& deps);

}  // namespace tovlane
