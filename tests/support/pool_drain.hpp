// For tests that run the command dispatcher over the real shell: commands
// still running on the blocking pool when a test ends use the command
// context, the shell and the App. Declared after the shell, a PoolDrain goes
// first: the pool takes no more work and every command taken ends (the main
// context runs meanwhile, since a command may wait on it) before the shell,
// the context and the App are released.
#pragma once

#include <chrono>

#include "base/blocking_pool.hpp"
#include "support/gui_pump.hpp"

namespace tovlane::fakes {

class PoolDrain {
 public:
  explicit PoolDrain(BlockingPool& pool) : pool_(pool) {}
  ~PoolDrain() {
    pool_.stop();
    pump_until([this] { return pool_.threads() == 0; }, std::chrono::seconds(60));
  }
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;

 private:
  BlockingPool& pool_;
};

}  // namespace tovlane::fakes
