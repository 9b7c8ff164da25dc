// The quiet-moment probe's cost: the whole probe (a job listing from a
// stand-in server script, then the scratch walk) and the walk alone, over an
// empty scratch folder and over one with 10,000 entries, where the 4096-read
// budget caps the walk. Prints one "name ns-per-op" line per measurement.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "admin/busy.hpp"

using namespace tovlane;
using BenchClock = std::chrono::steady_clock;

namespace {

template <class F>
void measure(const char* name, int rounds, F&& fn) {
  for (int i = 0; i < rounds / 10 + 1; ++i) fn();
  const auto start = BenchClock::now();
  for (int i = 0; i < rounds; ++i) fn();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now() - start).count();
  std::printf("%s %lld\n", name, static_cast<long long>(ns / rounds));
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("tovlane-busy-bench-" + std::to_string(::getpid()));
  const fs::path empty = base / "empty";
  const fs::path full = base / "full";
  fs::create_directories(empty);
  fs::create_directories(full);
  for (int i = 0; i < 10000; ++i) std::ofstream(full / ("clip-" + std::to_string(i))) << "x";
  const fs::path server = base / "tovlane-server";
  std::ofstream(server) << "#!/bin/sh\necho 'totals: queued=0 running=0'\n";
  fs::permissions(server, fs::perms::owner_all);

  int sink = 0;
  const WallTime now = wall_now();
  measure("scratch_walk_empty_ns", 20000, [&] { sink += scratch_activity(empty, now)->seen; });
  measure("scratch_walk_10000_entries_ns", 200, [&] { sink += scratch_activity(full, now)->seen; });
  const ScratchCommand on_empty{server, EnvMap{}, empty};
  const ScratchCommand on_full{server, EnvMap{}, full};
  measure("probe_busy_empty_ns", 100, [&] { sink += static_cast<int>(probe_busy(on_empty).kind); });
  measure("probe_busy_10000_entries_ns", 100, [&] { sink += static_cast<int>(probe_busy(on_full).kind); });

  fs::remove_all(base);
  return sink == -1;
}
