/*
 * Checks how the text printed by the server's one-shot runs becomes verdicts and figures, and how
 * the monitor uses them. Parsing comes first, then the verdicts drawn from the parsed checks. A
 * monitor turn asks monitor_due what to run, makes the slow calls without holding the lock, and
 * hands the results to publish_monitor_results, which decides whether anyone needs to be told. The
 * last tests drive whole turns, and then the loop, over a fake application whose fields set each
 * answer.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "supervision/doctor.hpp"

using namespace tovlane;

namespace {

DoctorReport parse(std::string out, std::string err = "", int code = 0) {
  return parse_doctor_output(RunOutput{std::move(out), std::move(err), code});
}

// Takes the status before the text, the order of the printed line, while DoctorCheck itself holds
// the text before the status.
DoctorCheck check(std::string name, DoctorStatus status, std::string text) {
  return {std::move(name), std::move(text), status};
}

constexpr auto Skip = DoctorStatus::Skip;
constexpr auto Ok = DoctorStatus::Ok;
constexpr auto Warn = DoctorStatus::Warn;
constexpr auto Fail = DoctorStatus::Fail;

}  // namespace

TEST(DoctorParse, ChecksOtherLinesAndCode) {
  const auto report = parse(
      "store ok STORAGE_DIR=/Volumes/clips writable (probe file created and removed)\r\n"
      "  bucket   warn  slow: 900 ms  \n"
      "ffmpeg skip\n"
      "data_dir FAIL data_dir FAIL again\n"
      "Store ok capital name\n"
      "store OK wrong case\n"
      "store-x ok dash\n"
      "checking storage...\r\n"
      "   \r\n"
      "store\n",
      "warning: slow disk   \r\n\n \t\nsecond\n",
      3);
  // A line becomes a check when it starts with a name and an exactly spelled status word. Outer
  // white space, including the carriage return, is trimmed. A capital or a dash in the name, "OK"
  // for "ok", or a missing status word sends the line to the other lines instead.
  const std::vector<DoctorCheck> checks = {
      check("store", Ok, "STORAGE_DIR=/Volumes/clips writable (probe file created and removed)"),
      check("bucket", Warn, "slow: 900 ms"),
      check("ffmpeg", Skip, ""),
      // The text follows the status word's first occurrence after the name.
      check("data_dir", Fail, "data_dir FAIL again"),
  };
  EXPECT_EQ(report.checks, checks);
  // Blank lines are dropped, and what was written to the error stream follows the lines of
  // standard output.
  const std::vector<std::string> others = {"Store ok capital name", "store OK wrong case", "store-x ok dash",
                                           "checking storage...",   "store",              "warning: slow disk",
                                           "second"};
  EXPECT_EQ(report.other_lines, others);
  EXPECT_EQ(report.code, 3);
}

TEST(DoctorParse, UnicodeWhiteSpaceSeparatesWords) {
  // A no-break space between the words, and one trailing.
  const auto report = parse("store\xC2\xA0ok\xC2\xA0" "fine\xC2\xA0\n");
  ASSERT_EQ(report.checks.size(), 1u);
  EXPECT_EQ(report.checks[0], check("store", Ok, "fine"));
}

TEST(DoctorStatusWords, RoundTrip) {
  for (auto status : {Skip, Ok, Warn, Fail}) EXPECT_EQ(parse_doctor_status(doctor_status_word(status)), status);
  EXPECT_EQ(doctor_status_word(Fail), "FAIL");
  // Case matters: the failing status is spelled in capitals, and the lower-case form is no status
  // at all.
  EXPECT_EQ(parse_doctor_status("fail"), std::nullopt);
}

TEST(FindCheck, MostSevereThenLatest) {
  const std::vector<DoctorCheck> checks = {check("bucket", Warn, "first"), check("store", Fail, "x"),
                                           check("bucket", Fail, "second"), check("bucket", Ok, "third"),
                                           check("bucket", Fail, "fourth")};
  // The two FAIL lines outrank the warn and the ok, and the later of the two wins. The ok printed
  // between them does not clear the failure.
  EXPECT_EQ(find_check(checks, "bucket")->text, "fourth");
  EXPECT_EQ(find_check(checks, "ffmpeg"), std::nullopt);
}

TEST(Verdicts, BucketText) {
  // The piece after the first colon, up to the next one, must equal a known word: "denied: 403
  // from the endpoint" gives "denied", but "timeout after 5s" is not "timeout" and gives
  // "unavailable". The "NOT writable" sentence is stronger than the "denied" that follows it.
  const std::map<std::string, std::string> cases = {
      {"bucket: timeout", "timeout"},
      {"bucket: denied: 403 from the endpoint", "denied"},
      {"bucket: unreachable", "unreachable"},
      {"S3_BUCKET=clips: bucket missing: NoSuchBucket", "bucket missing"},
      {"clips is reachable but NOT writable: denied", "not writable"},
      {"bucket: Timeout", "unavailable"},
      {"bucket: timeout after 5s", "unavailable"},
      {"bucket: ", "unavailable"},
      {"no separator here", "unavailable"},
      {"", "unavailable"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(bucket_verdict(text), word) << text;
}

TEST(Verdicts, StoreCheck) {
  EXPECT_EQ(store_verdict(check("store", Ok, "")), "writable");
  // Only an ok check counts as writable; a warning is not enough here, though for a bucket it
  // still means reachable.
  EXPECT_EQ(store_verdict(check("store", Warn, "")), "unavailable");
  EXPECT_EQ(store_verdict(check("store", Skip, "")), "unavailable");
  EXPECT_EQ(store_verdict(check("store", Fail, "S3: denied")), "denied");
}

TEST(Verdicts, Folder) {
  const auto ok = check("store", Ok, "STORAGE_DIR=/x writable (probe file created and removed)");
  EXPECT_EQ(folder_verdict({ok}), "writable");
  // The failing check decides although a good one follows it, and its sentence gives the more
  // precise verdict.
  EXPECT_EQ(folder_verdict({check("store", Fail, "/x is not writable by this process"), ok}), "not writable");
  // A FAIL without the sentence decides even when an ok check follows.
  EXPECT_EQ(folder_verdict({check("store", Fail, "/x: gone"), ok}), "unavailable");
  // The sentence counts only after a leading "STORAGE_DIR=".
  for (const char* text : {"/x writable (probe file created and removed)",
                           "STORE_DIR=/x writable (probe file created and removed)",
                           "note STORAGE_DIR=/x writable (probe file created and removed)"}) {
    EXPECT_EQ(folder_verdict({check("store", Ok, text)}), "unavailable") << text;
  }
  EXPECT_EQ(folder_verdict({check("store", Warn, "STORAGE_DIR=/x writable (probe file created and removed)")}),
            "unavailable");
  // Without any store check the answer is still a word, "unavailable", and not an empty result.
  EXPECT_EQ(folder_verdict({check("bucket", Ok, "")}), "unavailable");
  EXPECT_EQ(folder_verdict({}), "unavailable");
}

TEST(Verdicts, LiveHome) {
  const auto writable = check("store", Ok, "STORAGE_DIR=/x writable (probe file created and removed)");
  EXPECT_EQ(live_home_verdict("local", {writable}), "writable");
  // The provider picks which check matters: store for "local", bucket for the others. When that
  // check is missing there is no verdict at all, so a caller can tell "not reported" from
  // "unavailable".
  EXPECT_EQ(live_home_verdict("local", {check("bucket", Ok, "")}), std::nullopt);
  EXPECT_EQ(live_home_verdict("r2", {writable}), std::nullopt);
  EXPECT_EQ(live_home_verdict("r2", {check("bucket", Ok, "")}), "reachable");
  EXPECT_EQ(live_home_verdict("s3", {check("bucket", Warn, "")}), "reachable");
  EXPECT_EQ(live_home_verdict("b2", {check("bucket", Skip, "")}), "unavailable");
  // Two bucket lines, "warn" then "FAIL": the FAIL decides.
  EXPECT_EQ(live_home_verdict("other", {check("bucket", Warn, "slow"), check("bucket", Fail, "bucket: timeout")}),
            "timeout");
}

TEST(ServerStatsParse, LastLineOfEachKindCounts) {
  // Both a clips count and a used figure are required; without either there are no stats. A budget
  // that is missing or unreadable becomes 0. Numbers may carry a plus sign and be followed by
  // other words, so "+12 more words" gives 12. The last line of a kind decides even when it is
  // bad: "clips: many" cancels the earlier "clips: 1". The largest 64-bit value is accepted, and
  // one more is rejected instead of wrapping round.
  struct Case {
    const char* out;
    std::optional<ServerStats> stats;
  } cases[] = {
      {"clips: 12\nstorage: used=3400 budget=10000\n", ServerStats{12, 3400, 10000}},
      {"clips: +12 more words\r\nstorage: files=3 used=+5\r\n", ServerStats{12, 5, 0}},
      {"storage: used=1 budget=x\nclips:7\n", ServerStats{7, 1, 0}},
      {"clips: 1\nclips: 2\nstorage: used=9\n", ServerStats{2, 9, 0}},
      {"clips: 1\nclips: many\nstorage: used=9\n", std::nullopt},
      {"clips: 1\nstorage: used=9\nstorage: budget=4\n", std::nullopt},  // the later storage line has no used=
      {"clips: 1\nstorage: used=-9\n", std::nullopt},
      {"clips: 1\nstorage: used=18446744073709551616\n", std::nullopt},  // beyond u64
      {"clips: 18446744073709551615\nstorage: used=0\n", ServerStats{18446744073709551615ull, 0, 0}},
      {"clips:\nstorage: used=1\n", std::nullopt},
      {" clips: 1\nstorage: used=1\n", std::nullopt},  // the line must begin with the word
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_stats(c.out), c.stats) << c.out;
}

// ---- The monitor's bookkeeping and one turn over a stand-in application ---

namespace {

Storage local_live() {
  Storage s;
  s.provider = "local";
  // The spaces are deliberate: the folder handed out for the free-space call must come back
  // trimmed.
  s.dir = " /Volumes/clips ";
  return s;
}

}  // namespace

TEST(MonitorDueTest, StatsEveryMinuteDoctorOnEachNewStartOrRecheck) {
  MonitorFields f;
  const Storage live = local_live();

  // Down: nothing is due, and a pending recheck waits.
  f.recheck = true;
  auto due = monitor_due(f, false, 1, 0, live);
  EXPECT_FALSE(due.stats || due.doctor);
  EXPECT_TRUE(f.recheck);

  // First call with the server up: the stats were never read and start 1 was not seen yet, so both
  // are due. The next reading is set to 100 + 60000 = 60100.
  due = monitor_due(f, true, 1, 100, live);
  EXPECT_TRUE(due.stats);
  EXPECT_TRUE(due.doctor);
  EXPECT_EQ(due.free_dir, "/Volumes/clips");
  EXPECT_EQ(f.next_stats_at, 60100u);
  EXPECT_EQ(f.seen_starts, 1u);
  EXPECT_FALSE(f.recheck);

  // One millisecond too early, and the start number is already known.
  due = monitor_due(f, true, 1, 60099, live);
  EXPECT_FALSE(due.stats || due.doctor);

  // The start number stays at 1, so only this flag can make the doctor due; the call clears it
  // again.
  f.recheck = true;
  due = monitor_due(f, true, 1, 60100, live);
  EXPECT_TRUE(due.stats);
  EXPECT_TRUE(due.doctor);
  EXPECT_FALSE(f.recheck);

  // Stats were read 100 ms ago and are not due, which shows that the two schedules are
  // independent.
  due = monitor_due(f, true, 2, 60200, live);  // a new start
  EXPECT_FALSE(due.stats);
  EXPECT_TRUE(due.doctor);
  EXPECT_EQ(f.seen_starts, 2u);

  Storage bucket;
  bucket.provider = "r2";
  // Makes the stats due at once, so the missing folder below comes from the bucket provider and
  // not from the timing.
  f.next_stats_at = 0;
  due = monitor_due(f, true, 2, 70000, bucket);
  EXPECT_TRUE(due.stats);
  EXPECT_EQ(due.free_dir, std::nullopt);
}

TEST(MonitorPublishTest, ChangesOnlyWhenSomethingDiffersOrTheCapMarkIsSet) {
  MonitorFields f;
  // Stats are due and the doctor is not, so the missing verdict in the results below is expected.
  const MonitorDue stats_due{true, false, "/x"};
  MonitorResults r{ServerStats{1, 2, 0}, 500, std::nullopt, 0};

  EXPECT_TRUE(publish_monitor_results(f, stats_due, r, 10).changed);
  EXPECT_FALSE(publish_monitor_results(f, stats_due, r, 20).changed);  // identical reading: no event

  f.stats_refresh = true;  // the cap was just saved
  // The reading is the same as before; the mark alone makes this a change, and a successful
  // reading uses it up.
  EXPECT_TRUE(publish_monitor_results(f, stats_due, r, 30).changed);
  EXPECT_FALSE(f.stats_refresh);

  // A failed reading keeps the old one and the mark.
  f.stats_refresh = true;
  r.stats.reset();
  EXPECT_FALSE(publish_monitor_results(f, stats_due, r, 40).changed);
  EXPECT_EQ(f.stats, (ServerStats{1, 2, 0}));
  EXPECT_TRUE(f.stats_refresh);

  // The stats are still missing from these results, so the free space is compared and stored on
  // its own.
  r.free_bytes = 400;  // the free space changed
  EXPECT_TRUE(publish_monitor_results(f, stats_due, r, 50).changed);
  EXPECT_EQ(f.free_bytes, 400u);

  // With only the doctor due, the verdict is stored with the time passed in, 60, while the 42 ms
  // run time goes into the log line.
  const MonitorDue doctor_due{false, true, std::nullopt};
  r.verdict = "writable";
  r.doctor_ms = 42;
  const auto out = publish_monitor_results(f, doctor_due, r, 60);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.log_line, "storage: the live home is writable (42 ms)");
  EXPECT_EQ(f.live_verdict, "writable");
  EXPECT_EQ(f.live_verdict_at, 60u);
  EXPECT_EQ(f.free_bytes, 400u);  // not touched without stats due
}

namespace {

// A stand-in application: the server's state, what the one-shot runs answer,
// and what the monitor logged and sent.
class FakeMonitorApp : public MonitorApp {
 public:
  // Not recursive: a thread that already holds it must not call lock() again. Tests that run
  // monitor_turn on their own thread can read the fields afterwards without it, but the loop test
  // shares them with a second thread.
  std::mutex mutex;
  MonitorFields fields;
  std::uint64_t now = 0;
  bool up = true;
  std::uint64_t starts = 1;
  Storage live = local_live();
  std::expected<EnvMap, std::string> env = EnvMap{};
  std::optional<ServerStats> stats_answer = ServerStats{3, 30, 0};
  std::expected<DoctorReport, std::string> doctor_answer =
      DoctorReport{{{"store", "STORAGE_DIR=/x writable (probe file created and removed)", DoctorStatus::Ok}}, {}, 0};
  std::expected<std::uint64_t, std::string> free_answer = 1000;

  std::vector<std::string> logged;
  // Kept in call order, so a test can check the sequence as well as which calls were made.
  std::vector<std::string> ran;  // "stats", "doctor", "free <dir>"
  int events = 0;
  bool lock_held_while_running = false;

  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
  MonitorFields& monitor_fields() override { return fields; }
  std::uint64_t now_ms() override { return now; }
  bool server_up() override { return up; }
  std::uint64_t server_starts() override { return starts; }
  Storage live_store() override { return live; }
  std::string server_program() override { return "/opt/tovlane/tovlane-server"; }
  std::expected<EnvMap, std::string> server_env() override {
    // An error placed in env stands for a server environment that cannot be built.
    if (!env) return std::unexpected(env.error());
    EnvMap copy;
    for (const auto& [k, v] : *env) put_env(copy, k, v.text());
    return copy;
  }
  void log(std::string_view line) override { logged.emplace_back(line); }
  std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& dir) override {
    note("free " + dir);
    return free_answer;
  }
  std::optional<ServerStats> read_stats(const std::string&, const EnvMap&) override {
    note("stats");
    return stats_answer;
  }
  std::expected<DoctorReport, std::string> doctor(const std::string&, const EnvMap&) override {
    note("doctor");
    return doctor_answer;
  }
  void send_changed() override { ++events; }

 private:
  // Records a slow call, and whether the App lock was held during it (asked
  // from another thread, as try_lock by the owner itself is not allowed).
  void note(std::string what) {
    // The async policy forces a new thread. A deferred task would run inside get() on the calling
    // thread, which may be the one holding the mutex.
    const bool free = std::async(std::launch::async, [this] {
                        if (!mutex.try_lock()) return false;
                        mutex.unlock();
                        return true;
                      }).get();
    // Never reset, so a single slow call made under the lock is enough to fail the check at the
    // end of the test.
    if (!free) lock_held_while_running = true;
    ran.push_back(std::move(what));
  }
};

}  // namespace

TEST(MonitorTurn, ServerDownStartsNothingAndSendsNothing) {
  FakeMonitorApp app;
  app.up = false;
  // Even a requested recheck must not start anything while the server is down.
  app.fields.recheck = true;
  EXPECT_FALSE(monitor_turn(app));
  EXPECT_TRUE(app.ran.empty());
  EXPECT_EQ(app.events, 0);
}

TEST(MonitorTurn, FirstTurnReadsStatsAndRunsTheDoctorWithoutTheLock) {
  FakeMonitorApp app;
  app.now = 5;
  EXPECT_TRUE(monitor_turn(app));
  // The free space comes first because it needs no server environment; the two server runs follow.
  EXPECT_EQ(app.ran, (std::vector<std::string>{"free /Volumes/clips", "stats", "doctor"}));
  EXPECT_FALSE(app.lock_held_while_running);
  EXPECT_EQ(app.events, 1);
  // Must stop the test when it fails, since the next lines index the first entry.
  ASSERT_EQ(app.logged.size(), 1u);
  // Only the two ends are compared, leaving the measured duration open.
  EXPECT_TRUE(app.logged[0].starts_with("storage: the live home is writable (")) << app.logged[0];
  EXPECT_TRUE(app.logged[0].ends_with(" ms)"));
  EXPECT_EQ(app.fields.stats, (ServerStats{3, 30, 0}));
  EXPECT_EQ(app.fields.free_bytes, 1000u);

  // Nothing due on the next turn; a minute later identical readings send nothing.
  app.ran.clear();
  EXPECT_FALSE(monitor_turn(app));
  EXPECT_TRUE(app.ran.empty());
  // The first turn ran at 5, so this is exactly when the stats are due again. The start number has
  // not changed, so the doctor stays out of the list below.
  app.now = 60005;
  EXPECT_FALSE(monitor_turn(app));
  EXPECT_EQ(app.ran, (std::vector<std::string>{"free /Volumes/clips", "stats"}));
  EXPECT_EQ(app.events, 1);
}

TEST(MonitorTurn, AnEnvironmentThatCannotBeBuiltStillReadsTheFreeSpace) {
  FakeMonitorApp app;
  app.env = std::unexpected(std::string("the folder is not set yet"));
  // True because the free space went from unknown to 1000, although neither the stats nor the
  // doctor could run.
  EXPECT_TRUE(monitor_turn(app));
  EXPECT_EQ(app.ran, (std::vector<std::string>{"free /Volumes/clips"}));
  EXPECT_TRUE(app.logged.empty());
  EXPECT_EQ(app.fields.live_verdict, std::nullopt);
}

TEST(MonitorTurn, ADoctorWithoutTheNeededCheckOrThatCannotStartChangesNothing) {
  FakeMonitorApp app;
  app.live.provider = "r2";
  // A bucket has no folder to measure and the stats give nothing, so the doctor is the only
  // possible source of a change.
  app.stats_answer.reset();
  app.doctor_answer = std::unexpected(std::string("no such file"));
  EXPECT_FALSE(monitor_turn(app));
  // The first turn already marked start 1 as seen, even though its doctor could not start. Without
  // a new number the second turn would not run the doctor at all.
  app.starts = 2;
  // The report has a store check, but this provider needs the bucket one, so there is no verdict
  // to log or publish.
  app.doctor_answer = DoctorReport{{{"store", "ok", DoctorStatus::Ok}}, {}, 0};
  EXPECT_FALSE(monitor_turn(app));
  EXPECT_TRUE(app.logged.empty());
  EXPECT_EQ(app.events, 0);
}

TEST(MonitorLoop, StopsWhenAsked) {
  FakeMonitorApp app;
  // Declared after app, so it is destroyed first: its destructor asks for a stop and joins while
  // app still exists.
  std::jthread thread([&](std::stop_token stop) { monitor_loop(app, stop); });
  // Waits at most 200 times 10 ms, about two seconds, instead of hanging if no event arrives.
  for (int i = 0; i < 200; ++i) {
    {
      // Held only for the look at the counter and released before the sleep, so the loop can take
      // the lock in between.
      std::lock_guard lock(app.mutex);
      if (app.events > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  thread.request_stop();
  thread.join();
  // The fake clock stands still at 0, so after the first turn nothing is due again, however often
  // the loop went round. The thread has been joined, so no lock is needed.
  EXPECT_EQ(app.events, 1);
}
