// A child that says too much: the stand-in server printing 64 KiB lines as
// fast as it can, and the stand-in pass edge repeating its "attach ok" line
// beside a 1 MiB "credential.json". Each runs for a few seconds under the
// supervisor over the real process host, every turn ticking and logging under
// one lock as the ticker does; then the orderly stop. Prints, per case, the
// longest and mean lock hold of a turn, the CPU used (cores), the peak
// resident memory and how long the stop took.
//   chatty_bench [seconds per case]        (default 6)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/logs.hpp"
#include "fakes/fake_env.hpp"
#include "posix/host.hpp"
#include "posix/system_clock.hpp"
#include "posix/system_probe.hpp"
#include "supervision/supervisor.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void run_case(const char* name, const nlohmann::json& scenario, bool pass, double seconds) {
  fake::FakeSidecars sidecars;
  sidecars.set_scenario(scenario);
  for (const char* tool : {"ffmpeg", "ffprobe"}) std::ofstream(sidecars.path(tool)) << "#!/bin/sh\n";
  const std::string home = sidecars.dir() + "/home";
  auto paths = AppPaths::derive(home, sidecars.dir());
  for (const auto* dir : {&paths.data, &paths.scratch, &paths.state, &paths.logs}) fs::create_directories(*dir);
  fs::create_directories(home + "/clips");

  auto store = std::make_unique<Cached>(std::make_unique<MemoryKeyring>());
  if (pass) (void)store->set("pass-token", Secret("tvp_" + std::string(30, 'k')));
  Config config;
  config.name = pass ? "benchbox" : "";
  config.storage.provider = "local";
  config.storage.dir = home + "/clips";
  config.port = static_cast<std::uint16_t>(30000 + ::getpid() % 20000);
  Platform platform{std::make_unique<PosixHost>(), std::make_unique<SystemClock>(), std::make_unique<SystemProbe>(),
                    std::move(store), std::make_unique<PushedTheme>(std::make_shared<std::atomic<std::uint8_t>>(0))};
  Supervisor sup(std::move(config), paths, HardwareInfo{}, std::move(platform));
  auto log = LogFile::open(paths.logs);
  if (!log) {
    std::fprintf(stderr, "no log: %s\n", log.error().c_str());
    std::exit(1);
  }
  std::mutex app_lock;

  // One turn as the ticker takes it: tick and log under the lock.
  double longest = 0, total = 0;
  int turns = 0;
  bool quit_ready = false;
  const auto turn = [&] {
    const auto start = SteadyClock::now();
    std::lock_guard lock(app_lock);
    for (const auto& e : sup.tick()) {
      if (e.kind == SupervisorEvent::Kind::Log) (void)log->append(e.text);
      if (e.kind == SupervisorEvent::Kind::ReadyToQuit) quit_ready = true;
    }
    const double held = std::chrono::duration<double>(SteadyClock::now() - start).count();
    longest = std::max(longest, held);
    total += held;
    ++turns;
  };

  {
    std::lock_guard lock(app_lock);
    sup.start();
  }
  const double cpu0 = cpu_seconds();
  const auto began = SteadyClock::now();
  while (std::chrono::duration<double>(SteadyClock::now() - began).count() < seconds) {
    turn();
    std::this_thread::sleep_for(500ms);
  }
  const double wall = std::chrono::duration<double>(SteadyClock::now() - began).count();
  const double cores = (cpu_seconds() - cpu0) / wall;

  // The orderly stop, as the quit asks for it.
  const auto quit_at = SteadyClock::now();
  {
    std::lock_guard lock(app_lock);
    sup.quitting = true;
    sup.restart_after_stop = false;
    sup.stop();
  }
  while (!quit_ready && SteadyClock::now() - quit_at < 120s) {
    turn();
    if (!quit_ready) std::this_thread::sleep_for(500ms);
  }
  const double quit = std::chrono::duration<double>(SteadyClock::now() - quit_at).count();
  std::printf("%s: lock_hold_max_ms %.1f lock_hold_mean_ms %.1f cpu_cores %.2f peak_rss_mb %ld quit_s %.1f\n", name,
              longest * 1000, total * 1000 / std::max(turns, 1), cores, peak_rss_mb(), quit);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  run_case("server_64k_lines",
           {{"check", false}, {"serve", {{"flood_lines", 1000000000L}, {"flood_bytes", 65535}}}}, false, seconds);
  const nlohmann::json credential = {{"response", {{"name", "benchbox"}, {"pad", std::string(1 << 20, 'p')}}}};
  run_case("pass_edge_attach_lines",
           {{"check", false},
            {"pass_edge",
             {{"steps", {{{"credential", credential}}}},
              {"flood_lines", 1000000000L},
              {"flood_text", R"({"event":"attach","outcome":"ok","ms":1})"}}}},
           true, seconds);
}
