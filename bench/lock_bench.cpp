// The single-instance lock's timing, which the start-up tests leave to this
// bench (a busy machine makes any timed check in a test fail): how long a
// start keeps trying while another instance holds the lock (about 2 s), and
// how soon after the holder lets go a trying start takes it (within one
// retry, 100 ms). Prints "name min avg max" in milliseconds per measurement;
// run it on a quiet machine.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "posix/instance_lock.hpp"

using namespace tovlane;
using BenchClock = std::chrono::steady_clock;

namespace {

double ms_between(BenchClock::time_point a, BenchClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void report(const char* name, const std::vector<double>& ms) {
  const auto [lo, hi] = std::ranges::minmax(ms);
  std::printf("%s %.1f %.1f %.1f\n", name, lo, std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size(), hi);
}

// Another instance's hold on the lock: its own open file, so the lock is
// taken against this process's other descriptors too.
UniqueFd hold(const std::string& lock) {
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) std::abort();
  return fd;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovlane-lock-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::string state = pattern;
  const std::string lock = state + "/app.lock";

  std::vector<double> busy;
  for (int round = 0; round < 5; ++round) {
    UniqueFd held = hold(lock);
    const auto began = BenchClock::now();
    const auto taken = take_instance_lock(state);
    const auto ended = BenchClock::now();
    if (taken.outcome != LockOutcome::Busy) return 1;
    busy.push_back(ms_between(began, ended));
  }
  report("lock_busy_wait_ms", busy);

  // The holder lets go at moments spread over a retry's period.
  std::vector<double> takeover;
  for (int round = 0; round < 20; ++round) {
    UniqueFd held = hold(lock);
    BenchClock::time_point released;
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * round));
      released = BenchClock::now();
      held.reset();
    });
    auto taken = take_instance_lock(state);
    const auto got = BenchClock::now();
    holder.join();
    if (taken.outcome != LockOutcome::Held) return 1;
    takeover.push_back(ms_between(released, got));
  }
  report("lock_takeover_after_release_ms", takeover);
  std::filesystem::remove_all(state);
  return 0;
}
