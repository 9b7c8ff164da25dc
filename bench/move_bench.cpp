// The storage move's costs. First the ticker's move step with nothing to do
// (its two looks, no probe). Then one copy pass of 100,000 objects through the
// stand-in server: spawned as the app spawns it, its report lines taken and
// read by the move's ticks every 500 ms (as the ticker turns) until the stage
// is "copied". Prints the idle step's nanoseconds, the pass's wall time, the
// lines the ticks read, any lines lost to the output bound, and the process's
// resident size before and at its peak.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_env.hpp"
#include "posix/spawn.hpp"
#include "process_memory.hpp"
#include "storage/move.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using Steady = std::chrono::steady_clock;

namespace {

void idle_step() {
  fakes::AppRig rig(fakes::ready_config());
  rig.run_server();
  constexpr int rounds = 200000;
  std::uint64_t now = 0;
  const auto start = Steady::now();
  for (int i = 0; i < rounds; ++i, now += 500) {
    std::lock_guard lock(rig.shared->mutex);
    (void)move_first_look(rig.app(), now);
    (void)move_second_look(rig.app(), now, {});
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start).count();
  std::printf("move_step_idle_ns %lld\n", static_cast<long long>(ns / rounds));
}

void copy_pass(std::uint64_t objects, std::chrono::milliseconds tick) {
  fake::FakeSidecars server;
  std::filesystem::create_directories(server.path("buckets/dest"));
  server.set_scenario({{"migrate", {{"synthetic_objects", objects}}}});
  Config config = fakes::ready_config();
  config.storage.dir = server.path("clips");
  std::filesystem::create_directories(config.storage.dir);
  auto options = fakes::AppRig::with(config);
  options.exe_dir = server.dir();
  fakes::AppRig rig(std::move(options));
  rig.store("s3-access-next", "NEXT-A");
  rig.store("s3-secret-next", "NEXT-S");
  App& app = rig.app();
  app.spawner = std::make_unique<PosixSpawner>();
  app.picked.card = fakes::store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "dest");

  const std::size_t rss_before = rss_kib();
  const auto start = Steady::now();
  if (auto started = start_move(app); !started) {
    std::fprintf(stderr, "the pass did not start: %s\n", started.error().c_str());
    std::exit(1);
  }
  std::uint64_t now = 0;
  int ticks = 0;
  while (app.move.stage == App::MoveStage::Copying) {
    std::this_thread::sleep_for(tick);
    now += static_cast<std::uint64_t>(tick.count());
    std::lock_guard lock(rig.shared->mutex);
    (void)move_first_look(app, now);
    (void)move_second_look(app, now, {});
    ++ticks;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  const auto& report = app.move.report;
  std::printf("copy_pass_objects %llu\n", static_cast<unsigned long long>(objects));
  std::printf("copy_pass_stage %s\n", app.move.stage == App::MoveStage::Copied ? "copied" : "NOT copied");
  std::printf("copy_pass_ms %lld (ticks %d of %lld ms)\n", static_cast<long long>(ms), ticks,
              static_cast<long long>(tick.count()));
  std::printf("copy_pass_plan_clips %llu plan_objects %llu\n", static_cast<unsigned long long>(report.plan_clips),
              static_cast<unsigned long long>(report.plan_objects));
  std::printf("copy_pass_lines_dropped %llu\n", static_cast<unsigned long long>(app.move.dropped_lines));
  std::printf("rss_before_kib %zu\n", rss_before);
  std::printf("rss_after_kib %zu\n", rss_kib());
  std::printf("peak_rss_kib %zu\n", peak_kib());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t objects = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const long tick_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 500;
  idle_step();
  copy_pass(objects, std::chrono::milliseconds(tick_ms));
}
