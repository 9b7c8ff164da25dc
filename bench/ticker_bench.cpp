// The cost of one ticker turn with a supervised (fake) server running and
// nothing changing: the appearance task, the supervisor's tick under the
// lock and the event handling. Prints "ticker_turn_ns <mean>".
#include <chrono>
#include <cstdio>

#include "main/ticker.hpp"
#include "support/fakes.hpp"

using namespace tovlane;

int main() {
  fakes::AppRig rig(fakes::ready_config());
  fakes::FakeShell shell;
  TrayHandles tray;
  rig.run_server();
  Ticker ticker(*rig.shared, shell, tray);
  for (int i = 0; i < 100; ++i) (void)ticker.turn();
  constexpr int rounds = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) (void)ticker.turn();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("ticker_turn_ns %lld\n", static_cast<long long>(ns / rounds));
}
