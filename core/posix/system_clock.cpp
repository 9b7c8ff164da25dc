/*
 * Reads two clocks: elapsed time since construction, for measuring intervals, and wall-clock
 * seconds since the epoch.
 */
#include "posix/system_clock.hpp"

namespace tovlane {

SystemClock::SystemClock() : start_(std::chrono::steady_clock::now()) {}

std::uint64_t SystemClock::now_ms() {
  const auto d = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t SystemClock::unix_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A wall clock set before 1970 counts negative, which the unsigned cast would wrap to a huge
  // value.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace tovlane
