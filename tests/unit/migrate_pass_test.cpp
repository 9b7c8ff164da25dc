// A copy pass of the stand-in server read the way the move reads it: spawned
// with its reader threads, its lines drained into a MigrateReport. The
// stand-in copies real files, keeps the manifest, skips what is already
// there, fails what it is told to, lets clips arrive, and honours the stop file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "fakes/fake_env.hpp"
#include "posix/spawn.hpp"
#include "storage/migrate.hpp"
#include "storage/storage.hpp"
#include "supervision/env.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
namespace fs = std::filesystem;

namespace {

class MigratePass : public ::testing::Test {
 protected:
  // The checks here are EXPECT because ASSERT returns from its function, which a constructor does
  // not allow.
  MigratePass() : paths(AppPaths::derive(home.path, fakes.dir())), store(std::make_unique<MemoryKeyring>()) {
    EXPECT_TRUE(make_dirs(paths.state));
    EXPECT_TRUE(store.set("s3-access", Secret("AK")));
    EXPECT_TRUE(store.set("s3-secret", Secret("SK")));
    config.storage = fakes::store_of("r2", "https://acct.r2.cloudflarestorage.com", "live");
    // Three objects in two clips, 3000 + 200 + 1000 = 4200 bytes. The totals in the tests below
    // rest on these sizes.
    put("clips/AB12/master.mp4", 3000);
    put("clips/AB12/thumb.jpg", 200);
    put("clips/Q9/master.mp4", 1000);
  }

  void put(const std::string& key, std::size_t bytes) {
    // The slashes of a key become folders below the bucket's own folder.
    const auto path = fs::path(fakes.path("buckets/live")) / key;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'v');
  }

  struct Ended {
    MigrateReport report;
    // Stays -2 when the spawn failed or the deadline passed, which matches none of the exit codes
    // the tests expect.
    std::int32_t code = -2;
    MigrateFailure failure;
  };
  // Runs one pass to its end; `on_line` may act on each line as it arrives.
  Ended pass(const std::function<void(const std::string&)>& on_line = {}) {
    auto env = migrate_env(config, paths, store, HardwareInfo{}, target);
    EXPECT_TRUE(env) << env.error().message();
    PosixSpawner spawner;
    auto child = spawner.spawn(fakes.server(), migrate_args(paths.state, "fs", false), *env);
    EXPECT_TRUE(child) << child.error();
    Ended out;
    if (!child) return out;
    // A pass that hangs ends the loop after 20 seconds instead of blocking the test run.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;) {
      // The exit is polled before the lines are drained. A pass seen as ended here still has its
      // last lines read in the same round; with the order reversed, a summary printed between the
      // two calls would be lost.
      const auto code = (*child)->poll_exit();
      for (const auto& line : (*child)->out_lines()) {
        parse_migrate_line(out.report, line);
        if (on_line) on_line(line);
      }
      if (code) {
        // The error text is gathered only once the exit code is known, since the kind of failure
        // is judged from both together.
        std::string err;
        for (const auto& line : (*child)->err_lines()) err += line + "\n";
        out.code = *code;
        out.failure = migrate_failure_kind(*code, err);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  // The order of these members matters: paths is derived from home and fakes, and target from
  // home, so both must be constructed before them.
  fake::FakeSidecars fakes;
  fakes::TempDir home;
  AppPaths paths;
  Cached store;
  Config config;
  Storage target = folder_storage(home.path + "/new", "");
};

const MigrateDone* done_of(const MigrateReport& r) {
  // Null both for a pass without an outcome and for one that was stopped or was a dry run, so the
  // tests assert it before they dereference it.
  return r.outcome ? std::get_if<MigrateDone>(&*r.outcome) : nullptr;
}

}  // namespace

TEST_F(MigratePass, CopiesThenSkipsWhatIsThere) {
  auto first = pass();
  EXPECT_EQ(first.code, 0);
  ASSERT_TRUE(done_of(first.report));
  EXPECT_EQ(*done_of(first.report), (MigrateDone{3, 0, 0}));
  EXPECT_EQ(first.report.plan_bytes, 4200u);
  EXPECT_EQ(copied_bytes(first.report), 4200u);
  EXPECT_EQ(first.report.copied_clips, (std::set<std::string, std::less<>>{"AB12", "Q9"}));
  EXPECT_EQ(fs::file_size(target.dir + "/clips/AB12/master.mp4"), 3000u);
  EXPECT_EQ(manifest_bytes_in(paths.state), 4200u);

  // The second pass has a fresh report but the same destination and state folder. All three
  // objects are there already, two of them in AB12, so nothing counts as copied.
  auto second = pass();
  ASSERT_TRUE(done_of(second.report));
  EXPECT_EQ(*done_of(second.report), (MigrateDone{0, 3, 0}));
  EXPECT_EQ(second.report.already.at("AB12"), 2u);
  EXPECT_TRUE(second.report.copied_clips.empty());
}

TEST_F(MigratePass, FailuresAndClipsArrivingDuringThePass) {
  // "thumb" matches only clips/AB12/thumb.jpg, so two of the three planned objects are copied and
  // one fails. The new clip arrives after the first object, when the plan is already made.
  fakes.set_scenario({{"migrate",
                       {{"fail", {"thumb"}},
                        {"fail_reason", "SlowDown: reduce your request rate"},
                        {"arrive", {{{"after", 1}, {"key", "clips/NEW1/master.mp4"}, {"bytes", 700}}}}}}});
  auto first = pass();
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.failure.kind, MigrateFailure::Kind::Other);
  ASSERT_TRUE(done_of(first.report));
  EXPECT_EQ(*done_of(first.report), (MigrateDone{2, 0, 1}));
  // One failed object is enough to list its clip as failed, although AB12's master.mp4 was copied.
  EXPECT_EQ(first.report.failed_clips, (std::set<std::string, std::less<>>{"AB12"}));
  EXPECT_EQ(first.report.first_failure, "SlowDown: reduce your request rate");
  EXPECT_FALSE(fs::exists(target.dir + "/clips/NEW1/master.mp4"));  // arrived after the plan

  // With the scenario cleared, the next pass copies what is missing, the thumbnail and the new
  // clip, and skips the two objects already there: 2, 2, 0.
  fakes.set_scenario(nlohmann::json::object());
  auto second = pass();
  ASSERT_TRUE(done_of(second.report));
  EXPECT_EQ(*done_of(second.report), (MigrateDone{2, 2, 0}));
  EXPECT_EQ(second.report.plan_clips, 3u);
  EXPECT_EQ(fs::file_size(target.dir + "/clips/NEW1/master.mp4"), 700u);
}

TEST_F(MigratePass, StopsWhenTheStopFileAppears) {
  // 300 ms for each object leaves time for the stop file to be written before the next object is
  // done; the loop in pass() looks about every 10 ms.
  fakes.set_scenario({{"migrate", {{"object_ms", 300}, {"progress", true}}}});
  auto stopped = pass([&](const std::string& line) {
    // Written at the first copied line, so one object of three is done and two remain.
    if (line.starts_with("migrate: copied ")) std::ofstream(paths.state + "/move.stop") << MOVE_STOP_BYTES;
  });
  // Exit code 3 means stopped on request, which is why the failure kind is NotFailed although the
  // code is not zero.
  EXPECT_EQ(stopped.code, 3);
  EXPECT_EQ(stopped.failure.kind, MigrateFailure::Kind::NotFailed);
  ASSERT_TRUE(stopped.report.outcome);
  EXPECT_EQ(std::get<MigrateStopped>(*stopped.report.outcome), (MigrateStopped{"asked", 2}));
  EXPECT_EQ(stopped.report.clip_counts.at("AB12"), 1u);
  // Nothing half-copied is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(target.dir))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}
