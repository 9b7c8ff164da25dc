// The small update window (label "update"): opened for a splash, or pointed
// at the splash's new fragment when it is already open (the page repaints
// without reloading), and closed when its phase ends. Main thread only.
#pragma once

#include <atomic>

#include "interface/shell_api.hpp"
#include "updates/splash.hpp"

namespace tovlane {

inline constexpr std::uint32_t UPDATE_WINDOW_DARK = 0x191816;
inline constexpr std::uint32_t UPDATE_WINDOW_LIGHT = 0xECEDEF;

// Test builds: every page the window is given, and its closing, as a line
// "update window: <page>" or "update window: closed" on stderr.
extern std::atomic<bool> UPDATE_WINDOW_TRACE;

// Opens the window for the splash, or re-points the open one.
void show_update_window(ShellApi& shell, const Splash& splash);
// Closes the window when there is one.
void close_update_window(ShellApi& shell);

}  // namespace tovlane
