// What the settings page costs the application: building the view from the
// App, writing it as JSON, and one command's round trip through the
// dispatcher (the blocking pool, the lock, the answer), against a fake shell.
// Prints one "name ns-per-op" line per measurement.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "interface/ui.hpp"
#include "support/command_rig.hpp"

using namespace tovlane;
using BenchClock = std::chrono::steady_clock;

namespace {

// Runs fn `rounds` times after a short warm-up and prints the mean in ns.
template <class F>
void measure(const char* name, int rounds, F&& fn) {
  for (int i = 0; i < rounds / 10 + 1; ++i) fn();
  const auto start = BenchClock::now();
  for (int i = 0; i < rounds; ++i) fn();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now() - start).count();
  std::printf("%s %lld\n", name, static_cast<long long>(ns / rounds));
}

// A round trip: the call handed to the dispatcher until its answer arrives.
void round_trip(fakes::CommandRig& rig, const char* name) {
  std::promise<void> done;
  auto answered = done.get_future();
  (void)main_only(rig.ctx, "main", name, nlohmann::json::object(), [&done](Answer) { done.set_value(); });
  answered.wait();
}

}  // namespace

int main() {
  fakes::CommandRig rig(fakes::AppRig::with(fakes::ready_config()));
  // A lived-in App: a running server, a listed account, statistics.
  rig.rig.run_server();
  rig.rig.app().accounts = {"ann", "bob"};
  rig.rig.app().monitor.stats = ServerStats{120, 48'000'000'000, 0};

  std::size_t sink = 0;
  measure("ui_state_build_ns", 20000, [&] {
    std::lock_guard lock(rig.rig.shared->mutex);
    sink += build_ui_state(rig.rig.app()).problems.size();
  });
  UiState ui;
  {
    std::lock_guard lock(rig.rig.shared->mutex);
    ui = build_ui_state(rig.rig.app());
  }
  measure("ui_state_to_json_ns", 20000, [&] { sink += ui.to_text().size(); });
  measure("dispatch_ui_state_round_trip_ns", 5000, [&] { round_trip(rig, "ui_state"); });
  measure("dispatch_inline_version_round_trip_ns", 20000, [&] { round_trip(rig, "version"); });
  std::printf("ui_state_json_bytes %zu\n", ui.to_text().size());
  return sink == 0 ? 1 : 0;
}
