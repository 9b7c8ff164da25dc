// The real clocks and probes of this machine.
#pragma once

#include <chrono>

#include "supervision/probe.hpp"

namespace tovlane {

// Monotonic milliseconds since construction (CLOCK_MONOTONIC, which does not
// advance while the machine is suspended) and the wall clock.
class SystemClock : public Clock {
 public:
  SystemClock();
  std::uint64_t now_ms() override;
  std::uint64_t unix_secs() override;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tovlane
