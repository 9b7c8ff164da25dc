// For tests that drive the GTK shell on their own thread: running the main
// context until something happens, and pages given as assets.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

namespace tovlane::fakes {

// Runs the main context until the condition holds; false when the time ran
// out (a hang guard: on a busy machine a page may take many seconds to load).
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// The bytes of a page or script written in the test.
inline std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace tovlane::fakes
