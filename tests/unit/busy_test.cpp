// The quiet-moment probe: the job listing's totals, the scratch folder's walk
// over real folders with chosen times, and the whole probe through the
// stand-in server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "admin/busy.hpp"
#include "unit/server_fixture.hpp"

using namespace tovlane;
using nlohmann::json;

namespace {

constexpr std::uint64_t U64_LIMIT = std::numeric_limits<std::uint64_t>::max();

TEST(JobTotal, TotalsLines) {
  struct Case {
    const char* stdout_text;
    std::optional<std::uint64_t> total;
  };
  // UNKNOWN counts as the number right after it, or as 1 when no usable number follows, so totals:
  // 4 UNKNOWN gives 1. A totals line with unreadable counts gives 0, which differs from nullopt:
  // that means no line began with totals: at all.
  const Case cases[] = {
      {"totals: queued=2 running=1\n", 3},
      {"totals: queued=1\n  totals: running=0\n", 1},
      {"jobs:\r\ntotals: queued=2\r\n", 2},
      {"totals: UNKNOWN", 1},
      {"totals: UNKNOWN 4", 4},
      {"totals: UNKNOWN +4", 4},
      {"totals: UNKNOWN 4 7", 4},
      {"totals: 4 UNKNOWN", 1},
      {"totals: UNKNOWN x queued=9", 1},
      {"totals: UNKNOWN 99999999999999999999", 1},  // past 64 bits
      {"totals: queued=abc running=", 0},
      {"totals:queued=5", 5},
      {"\xe3\x80\x80totals:\xc2\xa0queued=1\xe2\x80\x83running=1", 2},  // Unicode white space
      {"totals: queued=18446744073709551615 running=5", U64_LIMIT},     // saturates
      {"totals: queued=18446744073709551616 running=5", 5},             // too large counts 0
      {"", std::nullopt},
      {"total: 3\n", std::nullopt},
      {"queued=3 totals: running=1\n", std::nullopt},
      {"\xff\xfe totals: queued=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_total(c.stdout_text), c.total) << c.stdout_text;
}

TEST(BusyVerdict, JudgedAndWorded) {
  struct Case {
    std::uint64_t jobs;
    ScratchActivity scratch;
    const char* text;
  };
  // The rows pin the order of judgement: clips come before an upload, and an upload before a
  // recent change. The first row has all three and speaks of clips. A change counts as recent for
  // two minutes, so 119999 ms is recent and 120000 ms is not.
  const Case cases[] = {
      {3, {true, 0, true}, "3 clips are still being made"},
      {1, {}, "one clip is still being made"},
      {0, {true, 5000, true}, "an upload is arriving"},
      {0, {true, 119999, false}, "something finished a moment ago"},
      {0, {true, 120000, false}, "nothing is running"},
      {0, {}, "nothing is running"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_busy(c.jobs, c.scratch).text(), c.text);
  EXPECT_EQ(Busy::unknown("No such file or directory").text(),
            "this computer could not be asked: No such file or directory");
}

// A scratch folder whose entries get chosen modification times.
class Scratch : public ::testing::Test {
 protected:
  Scratch() { std::filesystem::create_directories(root); }
  // Removes base, not just root, because the link test puts a folder beside the scratch folder.
  ~Scratch() override { std::filesystem::remove_all(base); }

  // Makes a file (or, ending in "/", a folder) and its missing parents.
  std::string make(const std::string& rel) {
    const auto path = root + "/" + rel;
    if (rel.ends_with('/')) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // The unnamed stream is closed at the end of this statement, so no late write can undo a
      // time that age sets afterwards.
      std::ofstream(path) << "x";
    }
    return path;
  }
  // Sets the modification time to now + offset seconds (negative: the past), without following a link.
  void age(const std::string& rel, long offset_s) {
    // UTIME_OMIT leaves the access time alone, and the seconds of that first entry are then
    // ignored.
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = now.secs + offset_s;
    times[1].tv_nsec = now.nanos;
    // A fatal assertion leaves just this helper; the calling test goes on and is still marked as
    // failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  ScratchActivity scan() {
    auto found = scratch_activity(root, now);
    EXPECT_TRUE(found) << found.error();
    return found.value_or(ScratchActivity{});
  }

  // The process id keeps test processes running side by side apart. The order of these members
  // matters, since root is built from base and the constructor needs both.
  std::string base = testing::TempDir() + "busy-" + std::to_string(::getpid());
  std::string root = base + "/scratch";
  // Taken once per test and used both for setting times and for scanning, so ages do not grow
  // while a test runs. Files made later carry times after it and count as just now until age is
  // called on them.
  WallTime now = wall_now();
};

// The scratch folder has only just been made, yet the answer is quiet: its own modification time
// does not count, just those of the entries inside.
TEST_F(Scratch, AnEmptyFolderIsQuiet) {
  EXPECT_EQ(judge_busy(0, scan()), Busy::quiet());
}

TEST_F(Scratch, UploadsAndRecentChanges) {
  make(".upload-7f");
  age(".upload-7f", -5);
  EXPECT_EQ(judge_busy(0, scan()), Busy::upload());

  // An upload file left untouched for 180 seconds is past the two minutes and no longer holds the
  // computer busy.
  age(".upload-7f", -180);
  EXPECT_EQ(judge_busy(0, scan()), Busy::quiet());

  make("clip-1/part");
  age("clip-1/part", -10);
  // The folder is aged after the file is made, because making an entry renews its folder's
  // modification time. With clip-1 ten minutes old, the ten seconds found must come from the part
  // inside it.
  age("clip-1", -600);
  const auto found = scan();
  EXPECT_EQ(judge_busy(0, found), Busy::recent());
  EXPECT_GE(found.youngest_ms, 10000u);
  EXPECT_LT(found.youngest_ms, 11000u);
}

// A time ahead of the clock gives age 0, not a negative or wrapped number, so the answer leans
// towards busy.
TEST_F(Scratch, AFutureTimeCountsAsJustNow) {
  make("later");
  age("later", 3600);
  EXPECT_EQ(scan().youngest_ms, 0u);
  EXPECT_EQ(judge_busy(0, scan()), Busy::recent());
  make(".upload-future");
  age(".upload-future", 3600);
  EXPECT_EQ(judge_busy(0, scan()), Busy::upload());
}

// Four levels below the scratch folder count; the fourth is read, not opened.
TEST_F(Scratch, TheWalkLooksFourLevelsDown) {
  make("e/a/b/c/d");
  // Every level has to be aged, because make leaves each of them with a fresh time. Below the
  // scratch folder e is level 1, c is level 4 and d is level 5.
  for (const char* rel : {"e/a/b/c/d", "e/a/b/c", "e/a/b", "e/a", "e"}) age(rel, -600);
  EXPECT_EQ(judge_busy(0, scan()), Busy::quiet());
  age("e/a/b/c", -1);  // the fourth level's own time
  EXPECT_EQ(judge_busy(0, scan()), Busy::recent());
  age("e/a/b/c", -600);
  age("e/a/b/c/d", -1);  // below it: not looked at
  EXPECT_EQ(judge_busy(0, scan()), Busy::quiet());
}

TEST_F(Scratch, SymbolicLinksAreNotFollowed) {
  const auto outside = base + "/outside/";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "fresh") << "x";
  std::filesystem::create_directory_symlink(outside, root + "/link");
  // Ages the link itself. The file behind it stays fresh, so a walk that followed the link would
  // answer recent.
  age("link", -600);
  EXPECT_EQ(judge_busy(0, scan()), Busy::quiet());
}

// Past the budget the walk stops and what it did not read counts as just now.
TEST_F(Scratch, TheBudgetCapsTheWalk) {
  for (int i = 0; i < 10; ++i) {
    const auto folder = "f" + std::to_string(i) + "/";
    make(folder);
    for (int j = 0; j < 420; ++j) {
      const auto file = folder + std::to_string(j);
      make(file);
      age(file, -600);
    }
    // Must come after the files are made, since each new file renews the folder's time.
    age(folder, -600);
  }
  // The ten folders and their 4200 files are all ten minutes old, so an age of 0 can come only
  // from the walk stopping early.
  const auto found = scan();
  EXPECT_TRUE(found.seen);
  EXPECT_EQ(found.youngest_ms, 0u);
  EXPECT_EQ(judge_busy(0, found), Busy::recent());

  std::uint64_t budget = 0;
  // With nothing left to spend, the answer is just now before the path is looked at: even a path
  // that does not exist reports no error.
  EXPECT_EQ(newest_mtime_ms("/nonexistent/path", now, 3, budget), (Seen{true, 0}));
  budget = 5;
  EXPECT_EQ(newest_mtime_ms(root + "/f0", now, 0, budget).seen, true);
  EXPECT_EQ(budget, 4u);  // one read, nothing opened at depth 0
  budget = 3;
  // The folder itself costs one read and two of its 420 files use up the rest, so the files left
  // unread turn the answer into just now.
  EXPECT_EQ(newest_mtime_ms(root + "/f0", now, 1, budget), (Seen{true, 0}));
  EXPECT_EQ(budget, 0u);
  // Spent exactly on the last entry: nothing was left unread, nothing is new.
  budget = 421;
  // The budget of 421 is the folder plus its 420 files, all aged 600 seconds, which is 600000 ms.
  const auto whole = newest_mtime_ms(root + "/f0", now, 1, budget);
  EXPECT_EQ(budget, 0u);
  EXPECT_GE(whole.age_ms, 600000u);
}

TEST_F(Scratch, AMissingFolderCannotBeAsked) {
  const auto found = scratch_activity(base + "/missing", now);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "No such file or directory");
}

class ProbeBusy : public fake::ServerFixture {
 protected:
  ScratchCommand command() { return {server(), env(), paths.scratch}; }
  void jobs_answer(json behaviour) { fakes.set_scenario({{"admin", {{"jobs", std::move(behaviour)}}}}); }
};

TEST_F(ProbeBusy, AsksTheJobListThenTheScratchFolder) {
  jobs_answer({{"stdout", {"job 7 transcode running", "totals: queued=2 running=1"}}});
  EXPECT_EQ(probe_busy(command()), Busy::clips(3));
  EXPECT_EQ(last_argv(), json({"admin", "jobs"}));

  jobs_answer({{"stdout", {"totals: queued=0 running=0"}}});
  EXPECT_EQ(probe_busy(command()), Busy::quiet());

  std::ofstream(paths.scratch + "/.upload-1") << "x";
  EXPECT_EQ(probe_busy(command()), Busy::upload());
}

TEST_F(ProbeBusy, WhatCannotBeAskedIsUnknown) {
  auto cmd = command();
  // The environment may hold a reason instead of a value, and that reason becomes the text of the
  // answer.
  cmd.env = std::unexpected(std::string("the folder is not set yet"));
  EXPECT_EQ(probe_busy(cmd).text(), "this computer could not be asked: the folder is not set yet");

  // The first line of the error output with text in it is used, trimmed; when there is none the
  // exit code is named, as in the next step.
  jobs_answer({{"stderr", {"  ", " error: database locked "}}, {"exit_code", 3}});
  EXPECT_EQ(probe_busy(command()), Busy::unknown("error: database locked"));
  jobs_answer({{"exit_code", 3}});
  EXPECT_EQ(probe_busy(command()), Busy::unknown("the command failed (exit 3)"));
  // A command that succeeds without a totals line is unknown, not quiet, so a changed listing is
  // not taken for an idle server.
  jobs_answer({{"stdout", {"total: 3"}}});
  EXPECT_EQ(probe_busy(command()), Busy::unknown("the job listing had no totals line"));

  // Even with clips counted, a scratch folder that cannot be listed wins.
  jobs_answer({{"stdout", {"totals: queued=4"}}});
  cmd = command();
  cmd.scratch = paths.scratch + "/gone";
  EXPECT_EQ(probe_busy(cmd), Busy::unknown("No such file or directory"));

  cmd = command();
  cmd.program = fakes.dir() + "/no-such-server";
  EXPECT_EQ(probe_busy(cmd), Busy::unknown("No such file or directory"));
}

}  // namespace
