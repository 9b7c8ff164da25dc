// Waiting in tests for something another thread or process brings about:
// the condition is asked every `step` until it holds or `limit` has passed,
// and asked once more at the end, so a slow machine fails only on a real wait.
#pragma once

#include <chrono>
#include <thread>

namespace tovlane::fakes {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace tovlane::fakes
