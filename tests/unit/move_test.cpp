// The storage move's state machine over a scripted pass: the commands, how a
// pass's end moves the stage, the wait for a quiet moment with its final
// passes and switch, the log's FAILED lines and the tray's note.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_env.hpp"
#include "posix/host.hpp"
#include "posix/spawn.hpp"
#include "storage/move.hpp"
#include "storage/picked.hpp"
#include "storage/restore.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using fakes::AppRig;
using Stage = App::MoveStage;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a scripted pass prints and when it ends; the test holds it while the move runs it.
struct Script {
  // Lines waiting to be read. A line leaves the queue when the run hands it over, so it is
  // delivered once.
  std::deque<std::string> out;
  std::deque<std::string> err;
  // Empty while the pass is still running.
  std::optional<std::int32_t> exit;
  // Lines the readers hand on only while the exit is taken (a real run waits
  // for its readers to finish then).
  std::deque<std::string> out_at_exit;
  bool ended = false;  // the run was dropped
};

// Plays a Script as if it were a child process. The script is shared with the test, which can
// therefore add lines while the pass runs and still look at it after the move has dropped the run.
class ScriptedRun : public SpawnedChild {
 public:
  explicit ScriptedRun(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedRun() override { s_->ended = true; }
  std::vector<std::string> out_lines() override { return take(s_->out); }
  std::vector<std::string> err_lines() override { return take(s_->err); }
  std::optional<std::int32_t> poll_exit() override {
    if (s_->exit) {
      // The held lines become readable only through this call. A caller that reads the output
      // first and then polls has to read once more to get them.
      s_->out.insert(s_->out.end(), s_->out_at_exit.begin(), s_->out_at_exit.end());
      s_->out_at_exit.clear();
    }
    return s_->exit;
  }
  // The number the tests expect to find in move.pid.
  std::int64_t pid() const override { return 4242; }

 private:
  static std::vector<std::string> take(std::deque<std::string>& q) {
    std::vector<std::string> v(q.begin(), q.end());
    q.clear();
    return v;
  }
  std::shared_ptr<Script> s_;
};

// Records every spawn and gives it a script of its own instead of starting a process. The vectors
// grow together, so the same index names the same spawn in each.
class ScriptedSpawner : public Spawner {
 public:
  std::expected<std::unique_ptr<SpawnedChild>, std::string> spawn(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const EnvMap& env) override {
    // A refused spawn records nothing, so the size of argv counts only the passes that really
    // started.
    if (refusal) return std::unexpected(*refusal);
    programs.push_back(program);
    argv.push_back(args);
    envs.push_back({});
    // The values are copied out as plain text, so that a test can compare them.
    for (const auto& [name, value] : env) envs.back()[name] = std::string(value.text());
    runs.push_back(std::make_shared<Script>());
    return std::make_unique<ScriptedRun>(runs.back());
  }
  std::vector<std::string> programs;
  std::vector<std::vector<std::string>> argv;
  std::vector<std::map<std::string, std::string>> envs;
  std::vector<std::shared_ptr<Script>> runs;
  std::optional<std::string> refusal;
};

const std::string PLAN = "migrate: plan clips=2 objects=3 bytes=1024";

// Starts every test where the user has a server running on a bucket and has picked a local folder
// as its new home, with the stage already at Ready. The app's clock, its probe and its passes are
// all in the test's hands, so nothing here waits for real time.
class Move : public ::testing::Test {
 protected:
  Move() : rig(AppRig::with(live_bucket())) {
    auto spawner = std::make_unique<ScriptedSpawner>();
    // The app takes ownership on the next line; this pointer stays usable only while the app keeps
    // that spawner.
    spawned = spawner.get();
    app().spawner = std::move(spawner);
    rig.store("s3-access", "LIVE-A");
    rig.store("s3-secret", "LIVE-SECRET-VALUE");
    rig.store("s3-access-next", "NEXT-A");
    rig.store("s3-secret-next", "NEXT-S");
    // A local card makes the pass go to "fs"; the other cards used below go to "s3".
    app().picked.card = fakes::store_of("local", "", "", rig.tree.path + "/dest");
    app().move.stage = Stage::Ready;
    rig.run_server();
  }
  // Static because the constructor calls it before any member exists. The tests also compare with
  // it to show that the store was not switched.
  static Config live_bucket() {
    Config c;
    c.storage = fakes::store_of("r2", "https://acct.r2.cloudflarestorage.com", "live");
    return c;
  }
  App& app() { return rig.app(); }
  // The newest pass. At least one must have been spawned before this is called.
  Script& pass() { return *spawned->runs.back(); }
  std::string log() { return rig.log_text(); }
  // The newline makes the line match up to its end, so a longer line with the same beginning does
  // not count.
  bool logged(const std::string& line) { return log().find(line + "\n") != std::string::npos; }

  // One tick of the move with a probe answer standing in for the real one.
  bool tick(std::optional<Busy> busy = std::nullopt, std::optional<ServerStats> stats = std::nullopt) {
    const auto look = move_first_look(app(), now);
    MoveProbe probe;
    // The given answer is used only when the first look asked for a probe, and is dropped
    // otherwise. Tests rely on this when they offer a quiet box before the next probe is due.
    if (look.due) probe = {std::move(busy), stats};
    const bool changed = move_second_look(app(), now, std::move(probe));
    // Each tick moves the clock on by half a second, so ten ticks make up the 5 seconds between
    // two probes.
    now += 500;
    return changed;
  }
  // Ends the running pass with its summary line and exit code.
  void end_pass(std::vector<std::string> lines, std::int32_t code, std::vector<std::string> err = {}) {
    // Lines and exit code are all in place before the next tick, which then sees them together.
    for (auto& l : lines) pass().out.push_back(std::move(l));
    for (auto& l : err) pass().err.push_back(std::move(l));
    pass().exit = code;
  }
  // A full copy pass with nothing failed, the state from which a switch may be asked for. It
  // leaves one entry in argv, which the counts in later tests include.
  void start_copied() {
    ASSERT_TRUE(start_move(app()));
    end_pass({PLAN, "migrate: done copied=3 skipped=0 failed=0"}, 0);
    tick();
    ASSERT_EQ(app().move.stage, Stage::Copied);
  }

  AppRig rig;
  ScriptedSpawner* spawned = nullptr;
  std::uint64_t now = 1000;
};

}  // namespace

TEST_F(Move, StartMoveRunsOneCopyPassWithItsNote) {
  const std::string note = rig.paths.state + "/move.pid";
  // Left over from an earlier move.
  std::ofstream(rig.paths.state + "/move.stop") << "stop\n";
  ASSERT_TRUE(start_move(app()));
  EXPECT_EQ(app().move.stage, Stage::Copying);
  ASSERT_EQ(spawned->argv.size(), 1u);
  EXPECT_EQ(spawned->programs[0], rig.paths.exe_dir + "/tovlane-server");
  EXPECT_EQ(spawned->argv[0], migrate_args(rig.paths.state, "fs", false));
  // The pass gets the picked folder as its destination.
  EXPECT_EQ(spawned->envs[0].at("STORAGE_DIR"), rig.tree.path + "/dest");
  EXPECT_FALSE(fs::exists(rig.paths.state + "/move.stop"));  // an old stop would end the pass at once
  EXPECT_EQ(fakes::read_file(note), "4242\n");
  EXPECT_TRUE(logged("storage: move: a migrate pass to fs started"));

  // Progress shows in the tray's note; the end removes the note file.
  pass().out = {PLAN, "migrate: plan AB12 objects=2 bytes=1000", "migrate: progress clips/AB12/a.mp4 512/1000"};
  EXPECT_TRUE(tick());
  // 512 bytes in progress of the 1024 planned make 50 percent.
  EXPECT_EQ(rig.sup().move_note, (MoveNote{MoveNote::Moving{50}}));
  end_pass({"migrate: done copied=3 skipped=0 failed=0"}, 0);
  tick();
  EXPECT_EQ(app().move.stage, Stage::Copied);
  EXPECT_EQ(rig.sup().move_note, MoveNote{});
  EXPECT_TRUE(pass().ended);
  EXPECT_FALSE(fs::exists(note));
}

TEST_F(Move, StartMoveRefusals) {
  app().picked.card.reset();
  app().move.stage = Stage::Copied;
  // The refusal comes before anything is changed: the stage stays and nothing is logged.
  EXPECT_EQ(start_move(app()), std::unexpected(std::string("no card is picked")));
  EXPECT_EQ(app().move.stage, Stage::Copied);
  EXPECT_FALSE(logged("storage: move: a migrate pass to fs started"));

  app().picked.card = fakes::store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "next");
  spawned->refusal = "exec format error";
  EXPECT_EQ(start_move(app()), std::unexpected(std::string("exec format error")));
  EXPECT_TRUE(logged("storage: move: a migrate pass to s3 started"));  // written before the spawn
  // A failed spawn puts the stage back to what it was, so the earlier copy still counts as made.
  EXPECT_EQ(app().move.stage, Stage::Copied);
  spawned->refusal.reset();

  // A copy pass would overtake the final pass or the switch.
  for (const auto stage : {Stage::Final, Stage::Dark}) {
    app().move.stage = stage;
    EXPECT_EQ(start_move(app()), std::unexpected(std::string("a move is under way")));
    EXPECT_EQ(app().move.stage, stage);
  }
  EXPECT_TRUE(spawned->argv.empty());

  app().move.stage = Stage::Ready;
  rig.sup().updating = true;
  // This is not an error to the caller: start_move succeeds while the stage says NotNow and no
  // pass is spawned. Whoever calls it has to look at the stage too.
  EXPECT_TRUE(start_move(app()));
  EXPECT_EQ(app().move.stage, Stage::NotNow);
  EXPECT_TRUE(spawned->argv.empty());
}

TEST_F(Move, APassIsBelievedOnlyWhenItsSummaryAndExitBothSaySo) {
  struct Case {
    Stage running;
    std::vector<std::string> out;
    std::int32_t code;
    std::string err;
    Stage expected;
    std::string said;
  };
  const std::string done0 = "migrate: done copied=3 skipped=0 failed=0";
  // Only a done line without failures together with exit code 0 gives Copied. Objects that failed
  // give Incomplete without a text, since the report already names them. When the summary says all
  // went well but the exit does not, the text tells how the pass ended. Without a done line a copy
  // pass is Stopped, or Unavailable when the server does not know the flag. A final pass becomes
  // Incomplete in each case here, because a switch that was asked for did not happen.
  const Case cases[] = {
      {Stage::Copying, {PLAN, done0}, 0, "", Stage::Copied, ""},
      {Stage::Copying, {PLAN, "migrate: FAILED clips/AB12/a.mp4: SlowDown", "migrate: done copied=2 skipped=0 failed=1"},
       1, "", Stage::Incomplete, ""},
      {Stage::Copying, {PLAN, done0}, 1, "disk full\n", Stage::Incomplete, "the pass ended with exit code 1: disk full"},
      {Stage::Copying, {PLAN, done0}, -1, "", Stage::Incomplete, "the pass was ended by a signal"},
      {Stage::Copying, {PLAN, "migrate: stopped remaining=2 reason=asked"}, 3, "", Stage::Stopped, ""},
      {Stage::Copying, {PLAN}, 2, "panic: nil map\n", Stage::Stopped, "the pass ended with exit code 2: panic: nil map"},
      {Stage::Copying, {"migrate: --dry-run: nothing was copied"}, 0, "", Stage::Stopped, ""},
      {Stage::Copying, {}, 2, "flag provided but not defined: -to\n", Stage::Unavailable, ""},
      {Stage::Final, {PLAN, "migrate: stopped remaining=2 reason=asked"}, 3, "", Stage::Incomplete, ""},
      {Stage::Final, {PLAN}, 0, "", Stage::Incomplete, ""},
      {Stage::Final, {PLAN, done0}, 1, "", Stage::Incomplete, "the pass ended with exit code 1"},
  };
  for (const auto& c : cases) {
    // Clears the stage, the report and the text of the case before. Without it a failure from one
    // row would still show in the next.
    reset_move_state(app().move);
    ASSERT_TRUE(start_move(app()));
    // Set by hand, since start_move itself only begins a copy pass.
    app().move.stage = c.running;
    end_pass(c.out, c.code, {c.err});
    tick(Busy::quiet(), ServerStats{2, 1024, 0});
    tick(Busy::quiet(), ServerStats{2, 1024, 0});  // a final pass is judged once the probe has looked
    EXPECT_EQ(app().move.stage, c.expected) << c.code << " " << c.err;
    EXPECT_EQ(app().move.wait_text, c.said) << c.code << " " << c.err;
    EXPECT_FALSE(app().move.pass);
    EXPECT_EQ(app().config().storage, live_bucket().storage);  // nothing switched
  }
  // The second case did record a failure; the resets since then have removed it.
  EXPECT_EQ(app().move.report.first_failure, std::nullopt);
}

// The summary a pass prints last reaches the move even when its reader hands
// it on only as the exit is taken.
TEST_F(Move, ThePassesLastLinesCountWhenTheyArriveWithItsExit) {
  ASSERT_TRUE(start_move(app()));
  pass().out.push_back(PLAN);
  pass().out_at_exit.push_back("migrate: done copied=3 skipped=0 failed=0");
  // The exit is set before the first tick, so the plan, the late summary and the exit code must
  // all be taken within that one tick.
  pass().exit = 0;
  tick();
  EXPECT_EQ(app().move.stage, Stage::Copied) << app().move.wait_text;
  EXPECT_FALSE(app().move.pass);
}

TEST_F(Move, FailedLinesAreLoggedTwentyAtMostAndKeysNever) {
  ASSERT_TRUE(start_move(app()));
  // Five lines more than the limit, each with the live store's secret in its reason.
  for (int i = 1; i <= 25; ++i) {
    pass().out.push_back("migrate: FAILED clips/AB12/" + std::to_string(i) + ".mp4: denied for LIVE-SECRET-VALUE");
  }
  tick();
  // The blanks around the summary are trimmed in the log. The progress line after it is read but
  // not logged.
  end_pass({"  migrate: done copied=0 skipped=0 failed=25  ", "migrate: progress x 1/2"}, 1);
  tick();
  const auto text = log();
  // The twentieth line is the last one written, with the secret replaced.
  EXPECT_TRUE(logged("storage: move: migrate: FAILED clips/AB12/20.mp4: denied for (redacted)"));
  EXPECT_EQ(text.find("21.mp4"), std::string::npos);
  EXPECT_EQ(text.find("LIVE-SECRET-VALUE"), std::string::npos);
  const std::string overflow = "storage: move: … and 5 more FAILED lines\n";
  ASSERT_NE(text.find(overflow), std::string::npos);
  // The first and the last place being the same means the line is there just once.
  EXPECT_EQ(text.find(overflow), text.rfind(overflow));
  // The count of left-out lines must come before the summary, so it is written when the pass ends
  // and its total is known.
  EXPECT_LT(text.find(overflow), text.find("storage: move: migrate: done copied=0 skipped=0 failed=25\n"));
  EXPECT_EQ(text.find("progress"), std::string::npos);
  EXPECT_EQ(app().move.stage, Stage::Incomplete);
}

TEST_F(Move, SwitchWaitsForAQuietBoxThenMakesTheFinalPassAndSwitches) {
  start_copied();
  // Set by hand to ask for a switch in the middle of a copy. The request is logged but the stage
  // does not move.
  app().move.stage = Stage::Copying;
  switch_store(app());  // changes nothing mid-copy
  EXPECT_EQ(app().move.stage, Stage::Copying);
  EXPECT_TRUE(logged("storage: switch asked for; waiting for a quiet box"));
  app().move.stage = Stage::Copied;

  switch_store(app());
  EXPECT_EQ(app().move.stage, Stage::Waiting);
  EXPECT_EQ(rig.sup().move_note, (MoveNote{MoveNote::Switching{"This computer"}}));
  EXPECT_TRUE(tick(Busy::clips(1)));
  EXPECT_EQ(app().move.wait_text, "one clip is still being made");
  // After a probe at time t these ticks run from t + 500 to t + 4500 ms, so their quiet answers
  // are never asked for. The tick after the loop is at t + 5000 and is the first one that counts.
  for (int i = 0; i < 9; ++i) tick(Busy::quiet());  // the next probe is 5 s away
  EXPECT_EQ(app().move.stage, Stage::Waiting);
  EXPECT_EQ(spawned->argv.size(), 1u);

  tick(Busy::quiet(), ServerStats{2, 1024, 0});
  EXPECT_EQ(app().move.stage, Stage::Final);
  ASSERT_EQ(spawned->argv.size(), 2u);
  // The statistics from before the pass are kept and compared with those taken after it. Only when
  // they are equal can the pass have seen everything.
  EXPECT_EQ(app().move.stats_before, (ServerStats{2, 1024, 0}));

  // Equal in clips but not in bytes: something arrived; one more pass.
  end_pass({PLAN, "migrate: done copied=1 skipped=2 failed=0"}, 0);
  tick(Busy::quiet(), ServerStats{2, 2048, 0});
  EXPECT_EQ(app().move.stage, Stage::Final);
  EXPECT_EQ(app().move.final_passes, 1u);
  EXPECT_TRUE(logged("storage: move: clips arrived during the final pass; one more pass"));
  ASSERT_EQ(spawned->argv.size(), 3u);

  // Busy right after a pass: back to waiting, probed at once.
  end_pass({PLAN, "migrate: done copied=1 skipped=2 failed=0"}, 0);
  // The statistics do not matter here: a busy box sends the move back to waiting, and the final
  // pass has to be made again.
  tick(Busy::upload(), std::nullopt);
  EXPECT_EQ(app().move.stage, Stage::Waiting);
  EXPECT_EQ(app().move.wait_text, "an upload is arriving");
  // Only half a second later, so the 5 second gap does not apply after a pass that ended on a busy
  // box.
  tick(Busy::quiet(), ServerStats{3, 2048, 0});
  ASSERT_EQ(app().move.stage, Stage::Final);

  end_pass({"migrate: plan clips=3 objects=4 bytes=2048", "migrate: done copied=1 skipped=3 failed=0"}, 0);
  // The same as before this pass, in clips and in bytes, so nothing arrived and the switch is
  // made.
  tick(Busy::quiet(), ServerStats{3, 2048, 0});
  EXPECT_EQ(app().move.stage, Stage::Dark);
  EXPECT_EQ(app().config().storage.provider, "local");
  EXPECT_EQ(app().config().last_move.clips, 3u);
  // The new store is in the configuration, but the server still runs with the old one and has to
  // restart. Until it is back the stage is Dark.
  EXPECT_TRUE(rig.sup().restart_after_stop);
  EXPECT_EQ(rig.sup().move_note, (MoveNote{MoveNote::Switching{"This computer"}}));

  // The restarted server comes online: the card is unpicked and the new home checked.
  rig.host->running[0] = false;
  rig.sup().tick();
  rig.sup().tick();
  ASSERT_EQ(rig.sup().status().code, StatusCode::Online);
  tick();
  EXPECT_EQ(app().move.stage, Stage::Switched);
  EXPECT_FALSE(app().picked.card);
  EXPECT_TRUE(app().monitor.recheck);
  EXPECT_EQ(rig.sup().move_note, MoveNote{});
}

// Commands run between a tick's two looks. The second look acts only on
// what the first found due: a probe made due, or a final pass that ended, in
// between is taken at the next tick, with that tick's probe.
TEST_F(Move, TheSecondLookActsOnlyOnWhatTheFirstFoundDue) {
  start_copied();
  EXPECT_FALSE(move_first_look(app(), now).due);
  ASSERT_TRUE(switch_store(app()));  // its probe is due at once
  // The empty probe was never asked for, so it must not be taken as an answer about the box.
  move_second_look(app(), now, MoveProbe{});
  EXPECT_EQ(app().move.stage, Stage::Waiting);
  // Zero means the probe is still due, so the next tick makes it without waiting 5 seconds.
  EXPECT_EQ(app().move.next_probe_ms, 0u);
  EXPECT_EQ(spawned->argv.size(), 1u);
  now += 500;
  tick(Busy::quiet(), ServerStats{2, 1024, 0});
  ASSERT_EQ(app().move.stage, Stage::Final);

  EXPECT_FALSE(move_first_look(app(), now).due);
  // The pass ends after the first look, which has therefore asked for no probe to judge it by.
  end_pass({PLAN, "migrate: done copied=0 skipped=2 failed=0"}, 0);
  move_second_look(app(), now, MoveProbe{});
  EXPECT_EQ(app().move.stage, Stage::Final);
  // The ended pass is kept, and not counted yet, so that the next tick can take its exit along
  // with fresh statistics.
  EXPECT_TRUE(app().move.pass);
  EXPECT_EQ(app().move.final_passes, 0u);
  now += 500;
  tick(Busy::quiet(), ServerStats{2, 1024, 0});
  EXPECT_EQ(app().move.stage, Stage::Dark);
}

TEST_F(Move, FinalPassesGiveUpWhenClipsKeepArriving) {
  start_copied();
  switch_store(app());
  std::uint64_t clips = 2;
  tick(Busy::quiet(), ServerStats{clips, 1024, 0});
  // Each round ends one pass cleanly but reports different statistics, so the next one is started.
  // After the fourth the move gives up instead of going on for as long as clips arrive.
  for (int pass_no = 0; pass_no < 4; ++pass_no) {
    ASSERT_EQ(app().move.stage, Stage::Final) << pass_no;
    end_pass({PLAN, "migrate: done copied=1 skipped=2 failed=0"}, 0);
    // Statistics that cannot be read count as clips arriving too.
    tick(Busy::quiet(), pass_no == 2 ? std::nullopt : std::optional(ServerStats{++clips, 1024, 0}));
  }
  EXPECT_EQ(app().move.stage, Stage::Incomplete);
  EXPECT_EQ(app().move.wait_text, "clips kept arriving during the final pass");
  EXPECT_TRUE(logged("storage: move: not switched: clips kept arriving during the final pass"));
  EXPECT_EQ(spawned->argv.size(), 5u);  // the copy pass and four final passes
  EXPECT_EQ(app().config().storage, live_bucket().storage);
}

TEST_F(Move, StopAndUpdatesWhileWaiting) {
  start_copied();
  switch_store(app());
  tick(Busy::clips(2));
  ASSERT_EQ(app().move.stage, Stage::Waiting);

  // A stop while waiting calls the switch off: no final pass starts later.
  ASSERT_TRUE(stop_move(app()));
  EXPECT_EQ(fakes::read_file(rig.paths.state + "/move.stop"), "stop\n");
  EXPECT_EQ(app().move.stage, Stage::Copied);
  EXPECT_EQ(app().move.wait_text, "");
  EXPECT_EQ(rig.sup().move_note, MoveNote{});
  // Twelve ticks cover 6 seconds, longer than the gap between probes, so a switch that was still
  // waiting would have started its final pass by now.
  for (int i = 0; i < 12; ++i) tick(Busy::quiet(), ServerStats{2, 1024, 0});
  EXPECT_EQ(spawned->argv.size(), 1u);
  EXPECT_EQ(app().move.stage, Stage::Copied);

  // An update that begins installing while waiting: not now, and switching stays refused.
  switch_store(app());
  rig.sup().updating = true;
  tick(Busy::clips(1));
  EXPECT_EQ(app().move.stage, Stage::NotNow);
  // The end of the update does not bring the switch back. The stage stays NotNow and switch_store
  // leaves it there.
  rig.sup().updating = false;
  switch_store(app());
  EXPECT_EQ(app().move.stage, Stage::NotNow);

  // The stop file cannot be written: the system's text.
  fs::remove_all(rig.paths.state);
  // A path that leads through a plain file fails with ENOTDIR, whose text is the one checked
  // below.
  std::ofstream(rig.paths.state) << "a file where the folder belongs";
  const auto refused = stop_move(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

TEST_F(Move, AFinalPassThatCannotStartOrSwitchLeavesTheOldStore) {
  start_copied();
  switch_store(app());
  // The copy is made and the box is quiet, so the only thing that goes wrong is the start of the
  // final pass.
  spawned->refusal = "no such file";
  tick(Busy::quiet(), ServerStats{2, 1024, 0});
  EXPECT_EQ(app().move.stage, Stage::Incomplete);
  EXPECT_EQ(app().move.wait_text, "no such file");

  spawned->refusal.reset();
  // A new copy pass may start from Incomplete, so a failed switch can be tried again.
  start_copied();
  switch_store(app());
  tick(Busy::quiet(), ServerStats{2, 1024, 0});
  ASSERT_EQ(app().move.stage, Stage::Final);
  // The card goes away while the final pass runs. The pass itself ends well, but the switch no
  // longer has a store to go to.
  app().picked.card.reset();
  end_pass({PLAN, "migrate: done copied=0 skipped=3 failed=0"}, 0);
  tick(Busy::quiet(), ServerStats{2, 1024, 0});
  EXPECT_EQ(app().move.stage, Stage::Incomplete);
  EXPECT_EQ(app().move.wait_text, "no card is picked");
  EXPECT_TRUE(logged("storage: move: not switched: no card is picked"));
  EXPECT_EQ(app().config().storage, live_bucket().storage);
}

TEST_F(Move, ResetEndsTheRunningPass) {
  ASSERT_TRUE(start_move(app()));
  // Keeps the script alive, so that its ended flag can be read after the run is gone.
  auto script = spawned->runs.back();
  reset_move_state(app().move);
  EXPECT_TRUE(script->ended);
  EXPECT_EQ(app().move.stage, Stage::None);
  EXPECT_FALSE(fs::exists(rig.paths.state + "/move.pid"));

  // A pass replaced by a new one hands its note over instead of removing it.
  ASSERT_TRUE(start_move(app()));
  ASSERT_TRUE(start_move(app()));
  // Index 1 is the pass that was replaced: index 0 was ended by the reset above. Its note has the
  // same path as the new pass's, so removing it on the way out would leave the new pass without
  // one.
  EXPECT_TRUE(spawned->runs[1]->ended);
  EXPECT_TRUE(fs::exists(rig.paths.state + "/move.pid"));
}

TEST(MoveSummary, NoteOfEachStage) {
  AppRig rig(fakes::ready_config());
  App& app = rig.app();
  // 512 finished bytes of 1024 give the 50 in the first case.
  app.move.report.plan_bytes = 1024;
  app.move.report.finished_bytes = 512;
  app.picked.card = fakes::store_of("s3");
  struct Case {
    Stage stage;
    MoveNote note;
  };
  // Only the stages where something is going on have a note. Final and Dark show the same one as
  // Waiting, so the tray's text does not change while a switch goes through its steps.
  const Case cases[] = {
      {Stage::Copying, {MoveNote::Moving{50}}},      {Stage::Waiting, {MoveNote::Switching{"Amazon S3"}}},
      {Stage::Final, {MoveNote::Switching{"Amazon S3"}}}, {Stage::Dark, {MoveNote::Switching{"Amazon S3"}}},
      {Stage::Copied, {}},                             {Stage::Switched, {}},
      {Stage::Incomplete, {}},
  };
  for (const auto& c : cases) {
    app.move.stage = c.stage;
    EXPECT_EQ(move_summary(app), c.note) << static_cast<int>(c.stage);
  }
  app.move.stage = Stage::Copying;
  // No plan has been read yet, so the note says 0 and must not divide by zero.
  app.move.report.plan_bytes = 0;
  EXPECT_EQ(move_summary(app), (MoveNote{MoveNote::Moving{0}}));
  // 512 of 100 bytes would be 512 percent.
  app.move.report.plan_bytes = 100;
  EXPECT_EQ(move_summary(app), (MoveNote{MoveNote::Moving{100}}));  // capped
  app.move.stage = Stage::Waiting;
  // Without a card there is no name to show, and the note holds an empty one.
  app.picked.card.reset();
  EXPECT_EQ(move_summary(app), (MoveNote{MoveNote::Switching{""}}));
}

TEST(MoveLeftovers, AStartEndsOnlyThePassItsNoteNames) {
  fake::FakeSidecars server;
  fakes::TempDir state;
  server.set_scenario({{"check", false}, {"admin", {{"storage", {{"run", "hang"}}}}}});
  const std::string note = state.path + "/move.pid";
  PosixHost host(HostGrace{300ms, 1000ms, 20ms, 300ms});
  const auto start = [](const std::string& program, std::vector<std::string> args) {
    auto p = spawn_process(program, args, {}, SpawnOptions{.pipe_output = false});
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? p->pid : -1;
  };

  // A pass left going by a crashed run: ended, and its note removed.
  const pid_t pass = start(server.server(), {"admin", "storage", "migrate"});
  std::ofstream(note) << pass << "\n";
  EXPECT_EQ(end_left_pass(host, state.path, server.server()),
            "storage: move: ended a copy pass an earlier run left going (pid " + std::to_string(pass) + ")");
  // The pass is this test's own child, so it has to be reaped here. The wait returns because the
  // process was really ended.
  EXPECT_EQ(::waitpid(pass, nullptr, 0), pass);
  EXPECT_FALSE(fs::exists(note));

  // A note naming anything else leaves that process alone.
  const pid_t other = start("/bin/sleep", {"30"});
  // The first text names a running process of another program. The others must never reach a
  // signal: kill takes 0 as the caller's process group and -1 as every process it may signal.
  for (const std::string& text : std::vector<std::string>{std::to_string(other) + "\n", "0\n", "-1\n", "many\n"}) {
    // Written anew for each text, since the call removes the note even when it ends nothing.
    std::ofstream(note) << text;
    EXPECT_EQ(end_left_pass(host, state.path, server.server()), std::nullopt) << text;
    EXPECT_FALSE(fs::exists(note)) << text;
  }
  // Signal 0 sends nothing and only asks whether the pid still exists.
  EXPECT_EQ(::kill(other, 0), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(end_left_pass(host, state.path, server.server()), std::nullopt);  // no note at all
}

TEST(RestoreAnswer, OnlyARestoredLineIsASuccess) {
  struct Case {
    std::string out;
    std::string answer;  // "restored", or the failure's sentence
  };
  // A line counts once it is trimmed and begins with "restored:", with or without a number after
  // it; "restored 3" lacks the colon and does not. Otherwise the first line that is not blank
  // becomes the failure's sentence, and empty output gets a sentence of its own, although the exit
  // code is 0.
  const Case cases[] = {
      {"fetching\n  restored: 1204 clips\n", "restored"},
      {"restored:\r\n", "restored"},
      {"\n\nthe store holds no snapshot\nrestored 3\n", "the store holds no snapshot"},
      {"", "the command failed (exit 0)"},
  };
  for (const auto& c : cases) {
    const auto answer = read_restore_answer(c.out);
    EXPECT_EQ(answer ? *answer : answer.error().sentence(), c.answer) << c.out;
  }
}
