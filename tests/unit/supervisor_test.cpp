/*
 * Drives the supervisor tick by tick over a fake host, clock and probe, so delays, deadlines and
 * clean-up rules are checked to the millisecond without starting a process. A Rig builds a
 * temporary file tree, keeps raw handles on the fakes and passes the platform to the supervisor. A
 * test then changes a fake, calls tick_at and reads the returned events, the host's call list or
 * the supervisor's own fields. What a child prints or how it ends reaches the supervisor only at
 * the next tick. In the host's per-child arrays, index 0 is the server (Instance) and index 1 the
 * pass edge (Sidecar).
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "posix/child_lines.hpp"
#include "supervision/env.hpp"
#include "supervision/probe.hpp"
#include "supervision/process_host.hpp"
#include "supervision/supervisor.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using fakes::FakeClock;
using fakes::FakeHost;
using fakes::FakeProbe;

namespace {


// A temporary application tree: the executable's folder with every sidecar
// file, the state folder and the configuration file's place.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the unique letters over the X characters in place, so it needs a writable
    // string and not a literal. Each TempTree gets a folder of its own, which lets one test hold
    // two of them.
    std::string pattern = ::testing::TempDir() + "supervisor-XXXXXX";
    root = ::mkdtemp(pattern.data());
    paths = AppPaths::derive(root + "/home", root + "/bin");
    std::filesystem::create_directories(paths.exe_dir);
    std::filesystem::create_directories(paths.state);
    // start() looks for these files and starts nothing while one is absent. Their content is not
    // run, since the fake host spawns no process; a test that wants a gap removes a file before it
    // calls start().
    for (const char* name : SIDECAR_NAMES) std::ofstream(join_path(paths.exe_dir, name)) << "#!/bin/sh\n";
  }
  ~TempTree() { std::filesystem::remove_all(root); }
  // Opening the stream truncates, so a second call with the same name replaces the file. The
  // rename tests rely on this to swap one credential.json for another.
  void write_state(const std::string& name, const std::string& text) const {
    std::ofstream(join_path(paths.state, name)) << text;
  }

  std::string root;
  AppPaths paths;
};

// The smallest configuration that can start: a local store needs a folder but no stored keys. The
// name may stay empty as long as no Pass token is stored; with a token, an empty name holds the
// server back until the pass edge has learned one.
Config ready_config(std::string name = "") {
  Config config;
  config.name = std::move(name);
  config.storage.provider = "local";
  config.storage.dir = "/srv/clips";
  return config;
}

// One supervisor over fakes that the test keeps handles on.
struct Rig {
  // Puts the token in the store before the supervisor exists, so the first start() already finds
  // it. Nothing is started here: each test calls start() itself, after any further set-up it
  // needs.
  explicit Rig(Config config = ready_config(), bool token = false, Timings timings = {}) {
    fakes::FakePlatform fakes;
    keyring = fakes.keyring;
    if (token) (void)fakes.credentials->set("pass-token", Secret("tvp_" + std::string(30, 'a')));
    host = fakes.host;
    clock = fakes.clock;
    probe = fakes.probe;
    cell = fakes.cell;
    // The raw handles above have to be copied first, because take() hands the platform over and
    // the supervisor then owns it. They are usable only while sup lives.
    Platform platform = fakes.take();
    sup = std::make_unique<Supervisor>(std::move(config), tree.paths, HardwareInfo{}, std::move(platform), timings);
  }

  // Moves both clocks to the given time and ticks once. The wall clock gains only the whole
  // seconds passed, so a plain jump is not taken for sleep: from 1000 to 3500 ms adds 2 s. A time
  // before the present one adds 0 instead of wrapping the unsigned difference.
  std::vector<SupervisorEvent> tick_at(std::uint64_t ms) {
    clock->secs += (ms - std::min(ms, clock->ms)) / 1000;
    clock->ms = ms;
    return sup->tick();
  }
  // Queues one line as pass-edge output; it has no effect until the next tick reads it.
  void sidecar_says(const std::string& line) { host->lines[1].push_back(line); }

  // Declared before sup, so it is destroyed after it: the folders outlast the supervisor that uses
  // their paths.
  TempTree tree;
  FakeHost* host;
  FakeClock* clock;
  FakeProbe* probe;
  MemoryKeyring* keyring;
  ThemeCell cell;
  std::unique_ptr<Supervisor> sup;
};

// Keeps the order of the events, which the tests of line order depend on.
std::vector<std::string> logs(const std::vector<SupervisorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == SupervisorEvent::Kind::Log) out.push_back(e.text);
  }
  return out;
}

int count_kind(const std::vector<SupervisorEvent>& events, SupervisorEvent::Kind kind) {
  return static_cast<int>(std::ranges::count_if(events, [kind](const auto& e) { return e.kind == kind; }));
}

// Compares whole lines, prefix included; a line that only contains the text does not count.
bool has_log(const std::vector<SupervisorEvent>& events, const std::string& line) {
  return std::ranges::count(logs(events), line) > 0;
}

// Tells which alternative the phase variant holds. To read a deadline out of it, a test must first
// be sure of the alternative, as std::get throws on another one.
template <class T>
bool in_phase(const Supervisor& s) {
  return std::holds_alternative<T>(s.phase.value);
}

}  // namespace

// --- restart arithmetic ---

TEST(Supervisor, RestartDelaysDoubleUpToThirtySeconds) {
  Rig rig;
  rig.sup->start();
  auto events = rig.tick_at(0);
  ASSERT_TRUE(has_log(events, "instance: started"));

  // Each crash comes more than the crash window after the previous one, and
  // each run is short, so only the backoff decides the restart.
  std::uint64_t t = 0;
  // The first crash is seen at 10 ms and restarts at 1010. The second is seen at 301020, more than
  // 300000 ms after the first, so the crash window never fills while the delay still doubles to
  // 2000. The sixth delay would be 32000 and is held at 30000.
  for (const std::uint64_t delay : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    t += 10;
    rig.host->end(ChildKind::Instance, 1);
    events = rig.tick_at(t);
    EXPECT_TRUE(has_log(events, "instance: exited with 1"));
    EXPECT_EQ(rig.sup->instance.next_start - t, delay);
    EXPECT_FALSE(rig.host->running[0]);

    // One millisecond early must do nothing; the tick at exactly t + delay must spawn. Together
    // they fix the comparison as "at or after".
    rig.tick_at(t + delay - 1);
    EXPECT_FALSE(rig.host->running[0]) << "spawned before its delay of " << delay;
    events = rig.tick_at(t + delay);
    EXPECT_TRUE(has_log(events, "instance: started")) << delay;
    t += delay + 300'000;
    rig.clock->ms = t;  // no tick while it runs: its attempts are not reset
  }
  // The first start and the seven restarts of the loop.
  EXPECT_EQ(rig.sup->starts, 8u);
}

// The minute counts from the restart at 1100, not from the crash at 100: the tick at 61099 still
// shows one attempt and the one at 61100 clears it. Clearing the attempts brings the next delay
// back to its first step, while the crash window goes on counting the old exit.
TEST(Supervisor, AttemptsResetAfterAMinuteOfRunning) {
  Rig rig;
  rig.sup->start();
  rig.tick_at(0);
  rig.host->end(ChildKind::Instance, 1);
  rig.tick_at(100);
  rig.tick_at(1100);  // restarted after 1000 ms
  ASSERT_TRUE(rig.host->running[0]);
  EXPECT_EQ(rig.sup->instance.attempts, 1u);
  rig.tick_at(1100 + 59'999);
  EXPECT_EQ(rig.sup->instance.attempts, 1u);
  rig.tick_at(1100 + 60'000);
  EXPECT_EQ(rig.sup->instance.attempts, 0u);
  EXPECT_EQ(rig.sup->instance.exits.size(), 1u);  // only the window forgets exits
}

TEST(Supervisor, FifthCrashInsideTheWindowGivesUp) {
  // The fifth exit comes exactly 300000 ms after the first (still counted),
  // or one millisecond later (the first is forgotten).
  for (const std::uint64_t last : {300'100ull, 300'101ull}) {
    SCOPED_TRACE(last);
    Rig rig;
    rig.sup->start();
    rig.tick_at(0);
    // With delays of 1000, 2000, 4000 and 8000 ms the restarts fall at 1100, 4000, 14000 and
    // 28000, each before the next exit in the list. So every exit ends a running server.
    std::uint64_t exits[] = {100, 2'000, 10'000, 20'000, last};
    for (int i = 0; i < 5; ++i) {
      rig.host->end(ChildKind::Instance, 1);
      auto events = rig.tick_at(exits[i]);
      const bool gave_up = has_log(events, "instance: 5 crashes in 5 minutes; not restarting");
      EXPECT_EQ(gave_up, i == 4 && last == 300'100) << i;
      if (i < 4) {
        // Jumps straight to the restart time the supervisor has set, so that the next round has a
        // running server to end.
        rig.tick_at(rig.sup->instance.next_start);
        ASSERT_TRUE(rig.host->running[0]) << i;
      }
    }
    if (last == 300'100) {
      EXPECT_EQ(rig.sup->instance.state, ChildState::GaveUp);
      // Long after any delay could have run out: giving up is final until a new start, and the
      // spawn count stays at five.
      rig.tick_at(10'000'000);
      EXPECT_FALSE(rig.host->running[0]);
      EXPECT_EQ(rig.host->count("spawn instance"), 5);
      EXPECT_EQ(rig.sup->status().code, StatusCode::Failed);
    } else {
      EXPECT_EQ(rig.sup->instance.state, ChildState::Wanted);
      EXPECT_EQ(rig.sup->instance.exits.size(), 4u);
      // The fifth delay in the doubling row. Forgetting the oldest exit frees a place in the
      // window but does not lower the attempts, so the wait is 16000 and not 8000.
      EXPECT_EQ(rig.sup->instance.next_start, last + 16'000);
    }
  }
}

// Codes 2, 3 and 64 are final answers from the pass edge: each sets its own state, is not counted
// as a crash and brings no restart. Another code, here 1, is an ordinary crash with backoff. The
// server runs on in each case.
TEST(Supervisor, PassEdgeExitCodes) {
  struct Case {
    std::int32_t code;
    ChildState state;
    StatusCode status;
    bool restarts;
  };
  const Case cases[] = {
      {2, ChildState::Unreachable, StatusCode::PassUnreachable, false},
      {3, ChildState::Disabled, StatusCode::Disabled, false},
      {64, ChildState::Refused64, StatusCode::Refused64, false},
      {1, ChildState::Wanted, StatusCode::Offline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig(ready_config("mybox"), true);
    rig.sup->start();
    rig.tick_at(0);
    ASSERT_TRUE(rig.host->running[0] && rig.host->running[1]);
    // Brings the tunnel up first, so that the exit has something to take down and the crash case
    // can check when the down time begins.
    rig.sidecar_says(R"({"event":"child_start","outcome":"ok","ms":1})");
    rig.tick_at(500);
    ASSERT_TRUE(rig.sup->tunnel_up);

    rig.host->end(ChildKind::Sidecar, c.code);
    auto events = rig.tick_at(1000);
    EXPECT_TRUE(has_log(events, "sidecar: exited with " + std::to_string(c.code)));
    EXPECT_EQ(rig.sup->sidecar.state, c.state);
    EXPECT_EQ(rig.sup->sidecar.exits.size(), c.restarts ? 1u : 0u);
    EXPECT_EQ(rig.sup->status().code, c.status);
    // Far past the first backoff of 1000 ms, so a restart that is going to happen has happened by
    // now.
    rig.tick_at(100'000);
    EXPECT_EQ(rig.host->running[1], c.restarts);
    EXPECT_TRUE(rig.host->running[0]);  // the media server keeps running
    if (c.restarts) {
      EXPECT_FALSE(rig.sup->tunnel_up);
      // The down time starts at the tick that saw the exit, not at the restart, so the restart
      // does not hide how long the tunnel has been away.
      EXPECT_EQ(rig.sup->down_since, 1000u);
    }
  }
}

// An exit while stopping is the wanted result. Were it counted as a crash, it would enter the
// window and raise the attempts.
TEST(Supervisor, ExitDuringAStopIsOnlyLogged) {
  Rig rig;
  rig.sup->start();
  rig.tick_at(0);
  // Keeps the server running through stop(), so that the exit with code 1 below arrives in the
  // stopping phase and not as an obeyed request.
  rig.host->obeys_term[0] = false;
  rig.sup->stop();
  rig.host->end(ChildKind::Instance, 1);
  auto events = rig.tick_at(500);
  EXPECT_TRUE(has_log(events, "instance: exited with 1"));
  EXPECT_TRUE(rig.sup->instance.exits.empty());
  EXPECT_EQ(rig.sup->instance.attempts, 0u);
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 1);
}

// A command that cannot be built and a spawn that fails both end in CouldNotStart, with the reason
// kept in last_error. Trying again would meet the same cause, so only a new start() clears the
// state.
TEST(Supervisor, FailedCommandOrSpawnIsNotRetried) {
  {
    // A bucket store without its keys: the command cannot be built.
    Config config = ready_config();
    config.storage = Storage{};
    config.storage.endpoint = "https://s3.example";
    config.storage.bucket = "clips";
    Rig rig(config);
    rig.sup->start();
    auto events = rig.tick_at(0);
    EXPECT_TRUE(has_log(events, "instance: nothing is stored under Tovlane/s3-access"));
    EXPECT_EQ(rig.sup->instance.state, ChildState::CouldNotStart);
    EXPECT_EQ(rig.sup->instance.last_error, "nothing is stored under Tovlane/s3-access");
    EXPECT_EQ(rig.sup->status().code, StatusCode::Failed);
  }
  {
    Rig rig;
    // The command can be built this time, but the host refuses to spawn it. The logged line then
    // carries the words "could not start", while last_error holds the bare reason.
    rig.host->spawn_error = "No such file or directory";
    rig.sup->start();
    auto events = rig.tick_at(0);
    EXPECT_TRUE(has_log(events, "instance: could not start: No such file or directory"));
    EXPECT_EQ(rig.sup->instance.last_error, "No such file or directory");
    rig.host->spawn_error.reset();
    rig.tick_at(100'000);
    // The host records the attempt although it failed, hence one call but no start counted. A
    // second call would mean that the failure was retried once the error had gone.
    EXPECT_EQ(rig.host->count("spawn instance"), 1);
    EXPECT_EQ(rig.sup->starts, 0u);
    rig.sup->start();  // a new start clears the failure
    events = rig.tick_at(100'500);
    EXPECT_TRUE(has_log(events, "instance: started"));
    EXPECT_FALSE(rig.sup->instance.last_error);
  }
}

// --- status code ---

TEST(Supervisor, StatusCodeTable) {
  using Setup = std::function<void(Rig&)>;
  // One situation and the code it must give. The setup runs after the optional start() and changes
  // the supervisor or the fakes directly, because several rows need mixtures that ticks alone
  // would not bring about.
  struct Row {
    const char* what;
    bool token;
    bool start;
    Setup setup;
    StatusCode code;
  };
  // Spawns the children at 0 ms, then reports the tunnel up by the pass edge's own event line. Two
  // ticks are needed: the line can only be read from a child that already runs.
  auto both_running = [](Rig& r) {
    r.tick_at(0);
    r.sidecar_says(R"({"event":"child_start","outcome":"ok","ms":1})");
    r.tick_at(500);
  };
  const Row rows[] = {
      {"before the first start, ready", false, false, [](Rig&) {}, StatusCode::NotSetUp},
      {"started, store incomplete", false, true, [](Rig& r) { r.sup->config.storage.dir = " "; }, StatusCode::NotSetUp},
      {"token but no name", true, true, [](Rig& r) { r.sup->config.name = ""; }, StatusCode::NotSetUp},
      {"updating wins over everything", true, true,
       [](Rig& r) {
         // Sets conditions that would otherwise answer Stopping or SidecarsMissing, to show that
         // Updating is asked first.
         r.sup->updating = true;
         r.sup->quitting = true;
         r.sup->missing = {"ffprobe"};
       },
       StatusCode::Updating},
      {"stopping the pass edge", true, true,
       [&](Rig& r) {
         both_running(r);
         // Without this the pass edge would be gone at once, and the row would not rest in the
         // phase where it is being stopped.
         r.host->obeys_term[1] = false;
         r.sup->stop();
       },
       StatusCode::Stopping},
      {"stopping the server", false, true,
       [](Rig& r) {
         r.tick_at(0);
         r.host->obeys_term[0] = false;
         r.sup->stop();
       },
       StatusCode::Stopping},
      {"idle after a user stop", false, true, [](Rig& r) { r.sup->stop(); }, StatusCode::StoppedByUser},
      {"idle while quitting", false, true,
       [](Rig& r) {
         r.sup->quitting = true;
         r.sup->stop();
       },
       StatusCode::Stopping},
      {"supervising while quitting", false, true, [](Rig& r) { r.sup->quitting = true; }, StatusCode::Stopping},
      {"idle with a restart asked for (goes on to the rules)", false, true,
       [](Rig& r) {
         r.sup->stop();
         r.sup->restart_after_stop = true;
       },
       StatusCode::NotSetUp},
      {"missing sidecar wins over a held port", true, true,
       [](Rig& r) {
         r.sup->missing = {"ffprobe"};
         r.sup->port_holders = {{"nginx", 8081}};
       },
       StatusCode::SidecarsMissing},
      {"held pass port", true, true, [](Rig& r) { r.sup->port_holders = {{"nginx", 8081}}; },
       StatusCode::PortTaken},
      {"both pass ports held", true, true,
       [](Rig& r) { r.sup->port_holders = {{"nginx", 8081}, {std::nullopt, 8082}}; }, StatusCode::PortTaken},
      {"server gave up", false, true, [](Rig& r) { r.sup->instance.state = ChildState::GaveUp; }, StatusCode::Failed},
      {"server could not start", true, true, [](Rig& r) { r.sup->instance.state = ChildState::CouldNotStart; },
       StatusCode::Failed},
      {"pass edge gave up", true, true, [](Rig& r) { r.sup->sidecar.state = ChildState::GaveUp; }, StatusCode::Failed},
      {"pass edge could not start", true, true, [](Rig& r) { r.sup->sidecar.state = ChildState::CouldNotStart; },
       StatusCode::Failed},
      {"pass unreachable", true, true, [](Rig& r) { r.sup->sidecar.state = ChildState::Unreachable; },
       StatusCode::PassUnreachable},
      {"pass unreachable, token refused", true, true,
       [](Rig& r) {
         // The same child state as the row before; the refused token alone turns PassUnreachable
         // into TokenRefused, which names the cause the user can act on.
         r.sup->sidecar.state = ChildState::Unreachable;
         r.sup->pass_state = PassState::Refused;
       },
       StatusCode::TokenRefused},
      {"pass disabled", true, true, [](Rig& r) { r.sup->sidecar.state = ChildState::Disabled; }, StatusCode::Disabled},
      {"pass edge exit 64", true, true, [](Rig& r) { r.sup->sidecar.state = ChildState::Refused64; },
       StatusCode::Refused64},
      {"tunnel up, server running", true, true, both_running, StatusCode::Online},
      {"tunnel up, bad token said, server running", true, true,
       [&](Rig& r) {
         both_running(r);
         // A tunnel that is up beats a refused token: the box can still be reached, so the code
         // stays Online. With the tunnel down the same refusal gives TokenRefused, as a later row
         // shows.
         r.sup->pass_state = PassState::Refused;
       },
       StatusCode::Online},
      {"tunnel up, build withdrawn", true, true,
       [&](Rig& r) {
         both_running(r);
         r.sidecar_says(R"({"event":"attach","outcome":"bad_build","ms":1})");
         r.tick_at(1000);
       },
       StatusCode::Withdrawn},
      {"tunnel up, server not running", true, true,
       [&](Rig& r) {
         both_running(r);
         // Changes the host alone, with no tick after it, so no exit is handled. The status must
         // ask the host whether the server runs and not go by the slot's state.
         r.host->running[0] = false;
       },
       StatusCode::Offline},
      {"tunnel down", true, true, [](Rig& r) { r.tick_at(0); }, StatusCode::Offline},
      {"tunnel down, token refused", true, true,
       [](Rig& r) {
         r.tick_at(0);
         r.sidecar_says(R"({"event":"attach","outcome":"bad_token","ms":1})");
         r.tick_at(500);
       },
       StatusCode::TokenRefused},
      {"no pass, before the first spawn", false, true, [](Rig&) {}, StatusCode::Online},
      {"no pass, running", false, true, [](Rig& r) { r.tick_at(0); }, StatusCode::Online},
      {"no pass, crashed and waiting", false, true,
       [](Rig& r) {
         r.tick_at(0);
         r.host->end(ChildKind::Instance, 1);
         r.tick_at(100);
       },
       StatusCode::Failed},
      {"no pass, restarted after a crash", false, true,
       [](Rig& r) {
         r.tick_at(0);
         r.host->end(ChildKind::Instance, 1);
         r.tick_at(100);
         r.tick_at(1100);
       },
       StatusCode::Online},
      {"no pass, attempts reset but exit remembered, down", false, true,
       [](Rig& r) {
         // An exit in the window with the attempts at zero and no server running: the remembered
         // exit decides for Failed. Without it, the same stopped server counts as Online, as in
         // the row before the first spawn.
         r.sup->instance.exits = {5};
         r.sup->instance.attempts = 0;
       },
       StatusCode::Failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(ready_config("mybox"), row.token);
    if (row.start) rig.sup->start();
    row.setup(rig);
    const auto snap = rig.sup->status();
    EXPECT_EQ(snap.code, row.code);
    EXPECT_NE(snap.code, static_cast<StatusCode>(11));
    // The public address needs both a token and a name. The row that empties the name expects an
    // empty string even though its token is stored.
    EXPECT_EQ(snap.public_host, row.token && !rig.sup->config.name.empty() ? public_host("mybox") : "");
    if (row.code == StatusCode::PortTaken) {
      // With two ports held the note still names the first holder only, so both PortTaken rows
      // expect the same text.
      EXPECT_EQ(snap.port_note, "8081 is in use by nginx");
    } else {
      EXPECT_EQ(snap.port_note, "");
    }
  }
}

// Changed comes last in a tick, after the events that led to it, and only when the new snapshot
// differs from the last one. Thus the quiet ticks at 500 and 1500 ms hand out none.
TEST(Supervisor, SnapshotCopiesTheFactsAndChangedOnlyOnADifference) {
  Rig rig;
  rig.sup->start();
  auto events = rig.tick_at(0);
  EXPECT_EQ(events.back().kind, SupervisorEvent::Kind::Changed);
  events = rig.tick_at(500);
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Changed), 0);

  // Three facts change with no child involved, yet they give one Changed event: the tick compares
  // whole snapshots, not single fields.
  rig.cell->store(2);  // the menu bar turned dark
  rig.sup->move_note.value = MoveNote::Moving{40};
  rig.sup->update_ready = true;
  events = rig.tick_at(1000);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, SupervisorEvent::Kind::Changed);
  ASSERT_TRUE(rig.sup->last_status);
  EXPECT_TRUE(rig.sup->last_status->paper);
  EXPECT_TRUE(rig.sup->last_status->update_ready);
  EXPECT_EQ(rig.sup->last_status->move_note, (MoveNote{MoveNote::Moving{40}}));
  EXPECT_EQ(count_kind(rig.tick_at(1500), SupervisorEvent::Kind::Changed), 0);
}

// --- pass-edge event lines ---

TEST(Supervisor, PassEdgeEventTable) {
  // The supervisor's fields just before the line arrives. The default is a tunnel that has been
  // down since 50 ms with nothing yet known of the token; a row names only what it changes.
  struct Before {
    PassState pass = PassState::Unset;
    bool tunnel = false;
    std::optional<std::uint64_t> down = 50;
    bool withdrawn = false;
    bool reported = false;
  };
  // The fields after the tick. A down value of 50 means that the old time was kept, and 7000 that
  // the line restarted it; edge is given only where the line also changes the child's state.
  struct After {
    PassState pass;
    bool attached;
    bool withdrawn;
    bool tunnel;
    std::optional<std::uint64_t> down;
    ChildState edge = ChildState::Wanted;
  };
  struct Row {
    std::string line;
    Before before;
    After after;
  };
  // Only 6950 ms after the default down time of 50, far less than the five minutes after which a
  // notice would be due, so the rows see the effect of their line alone.
  constexpr std::uint64_t now = 7000;
  const Row rows[] = {
      {R"({"event":"attach","outcome":"ok","ms":5})", {.withdrawn = true}, {PassState::Accepted, true, false, false, 50}},
      {R"({"event":"refresh","outcome":"ok","ms":5})", {.pass = PassState::Refused, .withdrawn = true},
       {PassState::Accepted, true, false, false, 50}},
      {R"({"ms":5,"outcome":"ok","event":"attach"})", {}, {PassState::Accepted, true, false, false, 50}},
      {"  \t{\"event\":\"attach\",\"outcome\":\"ok\",\"ms\":0}  ", {}, {PassState::Accepted, true, false, false, 50}},
      {R"({"event":"attach","outcome":"replay","ms":5})", {}, {PassState::Accepted, false, false, false, 50}},
      {R"({"event":"attach","outcome":"revoked","ms":5})", {.pass = PassState::Accepted},
       {PassState::Refused, false, false, false, 50, ChildState::Disabled}},
      {R"({"event":"refresh","outcome":"bad_token","ms":5})", {}, {PassState::Refused, false, false, false, 50}},
      {R"({"event":"attach","outcome":"bad_build","ms":5})", {}, {PassState::Unset, false, true, false, 50}},
      {R"({"event":"attach","outcome":"no_state","ms":5})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"timeout","ms":5})", {}, {PassState::Waiting, false, false, false, 50}},
      {R"({"event":"attach","outcome":"timeout","ms":5})", {.pass = PassState::Accepted},
       {PassState::Accepted, false, false, false, 50}},
      {R"({"event":"refresh","outcome":"timeout","ms":5})", {.pass = PassState::Refused},
       {PassState::Refused, false, false, false, 50}},
      {R"({"event":"child_start","outcome":"ok","ms":5})", {.reported = true},
       {PassState::Unset, false, false, true, std::nullopt}},
      {R"({"event":"child_start","outcome":"failed","ms":5})", {.tunnel = true, .down = std::nullopt},
       {PassState::Unset, false, false, false, now}},
      {R"({"event":"child_exit","outcome":"ok","ms":5})", {.tunnel = true, .down = 50},
       {PassState::Unset, false, false, false, now}},
      {R"({"event":"child_exit","outcome":"ok","ms":5})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"child_exit","outcome":"","ms":5})", {.down = std::nullopt},
       {PassState::Unset, false, false, false, now}},
      {R"({"event":"verify","outcome":"bad_token","ms":5})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"proxy_error","outcome":"ok","ms":5})", {}, {PassState::Unset, false, false, false, 50}},
      // Not event lines: they change nothing.
      {R"(["attach","ok",5])", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"hello","outcome":"ok","ms":5})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":5,"extra":1})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok"})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":-5})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":1.5})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":"5"})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":18446744073709551616})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":5,"ms":6})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":5} x)", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok","ms":5}{})", {}, {PassState::Unset, false, false, false, 50}},
      {R"({"event":"attach","outcome":"ok",)", {}, {PassState::Unset, false, false, false, 50}},
      {"attach ok", {}, {PassState::Unset, false, false, false, 50}},
      {"", {}, {PassState::Unset, false, false, false, 50}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Rig rig(ready_config("mybox"), true);
    rig.sup->start();
    rig.tick_at(0);
    ASSERT_TRUE(rig.host->running[1]);
    auto& s = *rig.sup;
    // Written after the spawning tick, since start() resets these fields and would undo them if
    // they were set earlier.
    s.pass_state = row.before.pass;
    s.tunnel_up = row.before.tunnel;
    s.down_since = row.before.down;
    s.build_withdrawn = row.before.withdrawn;
    s.down_reported = row.before.reported;

    rig.sidecar_says(row.line);
    auto events = rig.tick_at(now);
    // Even a line that is no event is logged unchanged, so malformed output of the pass edge can
    // still be found in the log.
    EXPECT_TRUE(has_log(events, "sidecar: " + row.line));  // logged as it came
    EXPECT_EQ(s.pass_state, row.after.pass);
    EXPECT_EQ(s.attached, row.after.attached);
    EXPECT_EQ(s.build_withdrawn, row.after.withdrawn);
    EXPECT_EQ(s.tunnel_up, row.after.tunnel);
    EXPECT_EQ(s.down_since, row.after.down);
    EXPECT_EQ(s.sidecar.state, row.after.edge);
    // A tunnel that comes up clears the mark of the last notice; otherwise the next drop would go
    // untold.
    if (row.after.tunnel) {
      EXPECT_FALSE(s.down_reported);
    }
  }
}

TEST(Supervisor, EventLineParser) {
  EXPECT_EQ(parse_pass_edge_line(R"(["refresh","ok",7])"), (PassEdgeLine{"refresh", "ok", 7}));
  // The largest unsigned 64-bit number is still accepted, and so are blanks around the object. One
  // more, 18446744073709551616 in the table above, makes the whole line no event.
  EXPECT_EQ(parse_pass_edge_line(R"( {"event":"verify","outcome":"x","ms":18446744073709551615} )"),
            (PassEdgeLine{"verify", "x", 18446744073709551615ull}));
  EXPECT_FALSE(parse_pass_edge_line(R"(["refresh","ok"])"));
  EXPECT_FALSE(parse_pass_edge_line(R"(["refresh","ok",7,8])"));
  EXPECT_FALSE(parse_pass_edge_line(R"([1,"ok",7])"));
  EXPECT_FALSE(parse_pass_edge_line("\"attach\""));
}

// The server writes a line that would bring the tunnel up if the pass edge had written it. It must
// only be logged: which child a line came from decides whether it is parsed.
TEST(Supervisor, ServerOutputIsNeverParsed) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();
  rig.tick_at(0);
  rig.host->lines[0].push_back(R"({"event":"child_start","outcome":"ok","ms":1})");
  auto events = rig.tick_at(500);
  EXPECT_TRUE(has_log(events, R"(instance: {"event":"child_start","outcome":"ok","ms":1})"));
  EXPECT_FALSE(rig.sup->tunnel_up);
}

// --- tunnel watch and sleep ---

TEST(Supervisor, TunnelDownIsToldOnce) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();  // the tunnel counts as down from here (0 ms)
  rig.tick_at(0);
  rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":1})");
  rig.tick_at(500);
  ASSERT_TRUE(rig.sup->attached);

  rig.probe->is_online = false;
  // The tunnel has been down for 400 s, past the limit of 300 s, but the machine itself is
  // offline. The notice is held back, not used up: it comes at the first tick that finds the
  // network again.
  EXPECT_EQ(count_kind(rig.tick_at(400'000), SupervisorEvent::Kind::TunnelDown), 0);  // offline: never
  rig.probe->is_online = true;
  auto events = rig.tick_at(400'500);
  ASSERT_EQ(count_kind(events, SupervisorEvent::Kind::TunnelDown), 1);
  const auto told = std::ranges::find_if(events, [](auto& e) { return e.kind == SupervisorEvent::Kind::TunnelDown; });
  EXPECT_EQ(told->text, public_host("mybox"));
  // Six more ticks with the tunnel still down; the notice already given stays the only one.
  for (std::uint64_t t = 401'000; t < 1'000'000; t += 100'000) {
    EXPECT_EQ(count_kind(rig.tick_at(t), SupervisorEvent::Kind::TunnelDown), 0);
  }

  // Up again, then down: the timer starts at the drop and tells once more.
  rig.sidecar_says(R"({"event":"child_start","outcome":"ok","ms":1})");
  // Clears both the down time and the mark of the notice. The drop is then seen at 1000500, so the
  // next notice is due at 1300500 and not a millisecond sooner.
  rig.tick_at(1'000'000);
  rig.sidecar_says(R"({"event":"child_exit","outcome":"ok","ms":1})");
  rig.tick_at(1'000'500);
  EXPECT_EQ(count_kind(rig.tick_at(1'300'499), SupervisorEvent::Kind::TunnelDown), 0);
  EXPECT_EQ(count_kind(rig.tick_at(1'300'500), SupervisorEvent::Kind::TunnelDown), 1);
  EXPECT_EQ(count_kind(rig.tick_at(1'301'000), SupervisorEvent::Kind::TunnelDown), 0);
}

// A box that never attached has lost nothing, so no notice comes at 300000 ms. The attach at
// 300500 does not restart the down time, which still runs from 0, and so the notice follows in the
// same tick.
TEST(Supervisor, TunnelDownNeedsAnAttach) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();
  rig.tick_at(0);
  EXPECT_EQ(count_kind(rig.tick_at(300'000), SupervisorEvent::Kind::TunnelDown), 0);  // never attached
  rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":1})");
  EXPECT_EQ(count_kind(rig.tick_at(300'500), SupervisorEvent::Kind::TunnelDown), 1);
}

TEST(Supervisor, SleepRestartsTheTunnelTimer) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();
  rig.tick_at(0);
  rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":1})");
  rig.tick_at(299'000);

  // 10 minutes of sleep: the wall clock jumps, the monotonic clock does not.
  rig.clock->secs += 600;
  // The wall clock gained 601 s, 600 from the jump and 1 from the 1500 ms of this tick, against 1
  // s of monotonic time. The gap of 600 s counts as sleep, so the down time starts anew here
  // instead of reaching its limit at 300000.
  auto events = rig.tick_at(300'500);
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::TunnelDown), 0);
  EXPECT_EQ(rig.sup->down_since, 300'500u);
  EXPECT_EQ(count_kind(rig.tick_at(600'499), SupervisorEvent::Kind::TunnelDown), 0);
  EXPECT_EQ(count_kind(rig.tick_at(600'500), SupervisorEvent::Kind::TunnelDown), 1);

  // A sleep also allows a new notice; the gap must reach 60 s.
  rig.clock->secs += 59;
  // The wall clock is 59 s ahead and the 500 ms of monotonic time count as 0 s: a gap of 59, one
  // short of a sleep, so both fields keep their values.
  rig.tick_at(601'000);
  EXPECT_TRUE(rig.sup->down_reported);
  EXPECT_EQ(rig.sup->down_since, 300'500u);
  rig.clock->secs += 60;
  rig.tick_at(601'900);  // 900 ms of monotonic time is 0 whole seconds
  EXPECT_FALSE(rig.sup->down_reported);
  EXPECT_EQ(rig.sup->down_since, 601'900u);

  // A wall clock set back is not a sleep.
  rig.clock->secs -= 3600;
  // The difference is negative here. In unsigned arithmetic it would wrap to a huge gap and pass
  // for a sleep.
  rig.tick_at(602'000);
  EXPECT_EQ(rig.sup->down_since, 601'900u);
}

// --- stop, finish_stop, start ---

TEST(Supervisor, StopEndsThePassEdgeFirstAndKillsAfterTheDeadlines) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();
  rig.tick_at(1000);
  ASSERT_TRUE(rig.host->running[0] && rig.host->running[1]);
  rig.host->calls.clear();
  // Neither child obeys, so each stage has to run to its deadline. The call list was emptied just
  // before, so the comparison below sees the stop alone.
  rig.host->obeys_term[0] = rig.host->obeys_term[1] = false;

  rig.sup->stop();
  ASSERT_TRUE(in_phase<Phase::StoppingSidecar>(*rig.sup));
  // The stop comes at 1000 ms and gives the pass edge 15000. The server's 40000 are counted from
  // the tick that killed the pass edge, 16000, and not from the stop itself, which gives 56000.
  EXPECT_EQ(std::get<Phase::StoppingSidecar>(rig.sup->phase.value).stop_deadline, 16'000u);
  rig.clock->ms = 5000;
  rig.sup->stop();  // a second stop changes nothing
  EXPECT_EQ(std::get<Phase::StoppingSidecar>(rig.sup->phase.value).stop_deadline, 16'000u);

  auto events = rig.tick_at(15'999);
  EXPECT_TRUE(rig.host->running[1]);
  EXPECT_EQ(rig.sup->status().code, StatusCode::Stopping);
  events = rig.tick_at(16'000);
  EXPECT_TRUE(has_log(events, "sidecar: did not stop in time; terminated"));
  ASSERT_TRUE(in_phase<Phase::StoppingInstance>(*rig.sup));
  EXPECT_EQ(std::get<Phase::StoppingInstance>(rig.sup->phase.value).stop_deadline, 56'000u);

  events = rig.tick_at(55'999);
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 0);
  events = rig.tick_at(56'000);
  EXPECT_TRUE(has_log(events, "instance: did not stop in time; terminated"));
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 1);
  // The whole conversation with the host, in order: the server is not asked until the pass edge
  // has been killed, so the way in from outside closes before the server goes.
  EXPECT_EQ(rig.host->calls,
            (std::vector<std::string>{"terminate sidecar", "kill sidecar", "terminate instance", "kill instance"}));

  events = rig.tick_at(56'500);
  // Stopped was handed out with the kill, one tick before the exit is seen. The late exit is
  // logged and nothing more: it neither repeats Stopped nor brings a restart.
  EXPECT_TRUE(has_log(events, "instance: exited with -1"));
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 0);
  EXPECT_EQ(rig.sup->status().code, StatusCode::StoppedByUser);
  EXPECT_EQ(rig.host->count("spawn instance"), 0);  // nothing started again
}

TEST(Supervisor, ChildrenThatObeyStopWithoutKills) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();
  rig.tick_at(0);
  rig.sup->stop();
  // One tick for each stage: this one sees the pass edge gone and asks the server, the next sees
  // the server gone and reports Stopped.
  auto events = rig.tick_at(500);  // the pass edge has gone; the server is asked next
  EXPECT_TRUE(has_log(events, "sidecar: exited with 0"));
  EXPECT_EQ(rig.host->count("terminate instance"), 1);
  events = rig.tick_at(1000);
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 1);
  EXPECT_EQ(rig.host->count("kill sidecar") + rig.host->count("kill instance"), 0);
  EXPECT_FALSE(rig.sup->tunnel_up);
}

TEST(Supervisor, StopDeadlinesSaturate) {
  Rig rig;
  rig.sup->start();
  rig.tick_at(0);
  rig.host->obeys_term[0] = false;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Ten milliseconds short of the largest time. Adding the server's 40000 would wrap to 39989, a
  // deadline long past, so the sum has to stop at the maximum.
  rig.clock->ms = max - 10;
  rig.sup->stop();
  ASSERT_TRUE(in_phase<Phase::StoppingInstance>(*rig.sup));
  EXPECT_EQ(std::get<Phase::StoppingInstance>(rig.sup->phase.value).stop_deadline, max);
  rig.tick_at(max - 5);
  EXPECT_EQ(rig.host->count("kill instance"), 0);  // a wrapped deadline would kill at once
}

TEST(Supervisor, StoppedAndReadyToQuitAreHandedOutOnce) {
  {
    Rig rig;
    rig.sup->start();
    // No tick came between start and stop, so no child was spawned. The phase is Idle at once, but
    // the event still waits for the next tick.
    rig.sup->stop();  // nothing runs: straight to Idle
    ASSERT_TRUE(in_phase<Phase::Idle>(*rig.sup));
    EXPECT_EQ(count_kind(rig.tick_at(0), SupervisorEvent::Kind::Stopped), 1);
    EXPECT_EQ(count_kind(rig.tick_at(500), SupervisorEvent::Kind::Stopped), 0);
    EXPECT_EQ(count_kind(rig.tick_at(1000), SupervisorEvent::Kind::Stopped), 0);
  }
  {
    Rig rig;
    rig.sup->start();
    rig.tick_at(0);
    // Quitting changes which event ends the stop: ReadyToQuit takes the place of Stopped, and the
    // status stays at Stopping afterwards instead of turning to StoppedByUser.
    rig.sup->quitting = true;
    rig.sup->stop();
    std::vector<SupervisorEvent> all;
    for (std::uint64_t t = 500; t <= 3000; t += 500) {
      auto events = rig.tick_at(t);
      all.insert(all.end(), events.begin(), events.end());
      EXPECT_EQ(rig.sup->status().code, StatusCode::Stopping);
    }
    EXPECT_EQ(count_kind(all, SupervisorEvent::Kind::ReadyToQuit), 1);
    EXPECT_EQ(count_kind(all, SupervisorEvent::Kind::Stopped), 0);

    // While quitting a start does nothing.
    rig.sup->start();
    EXPECT_FALSE(rig.sup->want_running);
    EXPECT_TRUE(in_phase<Phase::Idle>(*rig.sup));
    EXPECT_EQ(count_kind(rig.tick_at(5000), SupervisorEvent::Kind::ReadyToQuit), 0);
  }
}

TEST(Supervisor, RestartAfterStopWhileIdleStartsAgain) {
  Rig rig;
  rig.sup->start();
  rig.tick_at(0);
  rig.sup->stop();
  rig.tick_at(500);
  EXPECT_EQ(rig.sup->status().code, StatusCode::StoppedByUser);

  // Asked for when the stop is long over and its Stopped event handed out. The idle phase has to
  // look at the flag at each tick, or this request would wait for ever.
  rig.sup->restart_after_stop = true;
  auto events = rig.tick_at(1000);
  EXPECT_TRUE(has_log(events, "supervisor: starting again on the saved values"));
  EXPECT_TRUE(has_log(events, "instance: started"));
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 0);
  EXPECT_TRUE(in_phase<Phase::Supervising>(*rig.sup));
  EXPECT_TRUE(rig.sup->want_running);
  EXPECT_FALSE(rig.sup->restart_after_stop);
  EXPECT_EQ(rig.sup->status().code, StatusCode::Online);
}

TEST(Supervisor, AnUpdateInstallIsNeitherStartedOverNorRestarted) {
  Rig rig;
  rig.sup->start();
  rig.tick_at(0);
  rig.sup->updating = true;
  rig.sup->stop();
  // The request is dropped, not kept for later: the stop goes on to its end, and updating stays
  // set until the installing side clears it.
  rig.sup->start();  // refused: the install owns the children now
  EXPECT_FALSE(in_phase<Phase::Supervising>(*rig.sup));
  EXPECT_TRUE(rig.sup->updating);

  // A restart asked for by mistake must not keep the install waiting.
  rig.sup->restart_after_stop = true;
  // While updating, Stopped is handed out and the restart flag is passed over, because the install
  // waits for that event before it may go on.
  auto events = rig.tick_at(500);
  EXPECT_EQ(count_kind(events, SupervisorEvent::Kind::Stopped), 1);
  EXPECT_FALSE(has_log(events, "supervisor: starting again on the saved values"));
  EXPECT_EQ(rig.sup->status().code, StatusCode::Updating);

  rig.sup->updating = false;  // the install failed: start again
  rig.sup->start();
  EXPECT_TRUE(has_log(rig.tick_at(1000), "instance: started"));
}

// Fills the slots and flags with leftovers of an earlier run, then starts again. A field that
// start() failed to reset would carry an old failure, token verdict or notice into the new run.
TEST(Supervisor, StartResetsTheSlotsAndFlags) {
  Rig rig(ready_config("mybox"), true);
  rig.sup->start();
  rig.tick_at(0);
  rig.sup->sidecar.state = ChildState::Refused64;
  rig.sup->instance.exits = {1, 2};
  rig.sup->instance.last_error = "old";
  rig.sup->pass_state = PassState::Refused;
  rig.sup->attached = rig.sup->build_withdrawn = rig.sup->tunnel_up = rig.sup->down_reported = true;
  rig.clock->ms = 9000;
  // Taken from the store while the supervisor still holds its own copy: start() has to read the
  // store again, or the pass edge would go on with a token the user removed.
  ASSERT_TRUE(rig.sup->credentials->remove("pass-token"));
  rig.sup->start();
  EXPECT_EQ(rig.sup->sidecar.state, ChildState::Wanted);
  EXPECT_TRUE(rig.sup->instance.exits.empty());
  EXPECT_FALSE(rig.sup->instance.last_error);
  EXPECT_EQ(rig.sup->pass_state, PassState::Unset);
  EXPECT_FALSE(rig.sup->attached || rig.sup->build_withdrawn || rig.sup->tunnel_up || rig.sup->down_reported);
  EXPECT_EQ(rig.sup->down_since, 9000u);
  EXPECT_FALSE(rig.sup->pass_token);
}

TEST(Supervisor, MissingSidecarsStopSpawnsAndSaySo) {
  Rig rig;
  // Removed after the Rig is built but before start(), which is where the files are looked for.
  // The list and the logged line name both gaps, the server first.
  std::filesystem::remove(join_path(rig.tree.paths.exe_dir, "tovlane-server"));
  std::filesystem::remove(join_path(rig.tree.paths.exe_dir, "ffprobe"));
  rig.sup->start();
  EXPECT_EQ(rig.sup->missing, (std::vector<std::string>{"tovlane-server", "ffprobe"}));
  const auto events = rig.tick_at(0);
  EXPECT_EQ(rig.host->count("spawn instance"), 0);
  EXPECT_EQ(rig.sup->status().code, StatusCode::SidecarsMissing);
  EXPECT_TRUE(has_log(events, "supervisor: this build is missing tovlane-server, ffprobe; nothing is started"));
}

// --- stale clean-up at start ---

TEST(Supervisor, StaleCleanUpEndsOnlyOurOwnPrograms) {
  // A port's holder may be ended only if its executable is exactly one of our program files in our
  // own folder. A row gives the fake ports and holders, the end_stale calls expected, the ports
  // still listed as held and the lines waiting for the log.
  struct Row {
    const char* what;
    std::function<void(Rig&)> setup;
    bool token;
    std::vector<std::string> stale_calls;  // end_stale calls, with "<bin>" for the exe folder
    std::vector<std::uint16_t> held_after;
    std::vector<std::string> lines;
  };
  auto ours = [](Rig& r, const char* name) { return join_path(r.tree.paths.exe_dir, name); };
  const Row rows[] = {
      {"our stale server on 8081",
       [&](Rig& r) {
         r.probe->taken = {8081};
         // A holder is a process id and the path of its executable. The path is what the clean-up
         // judges by; the id is what it ends and names in the line.
         r.probe->holders[8081] = {4242, ours(r, "tovlane-server")};
       },
       true,
       {"end_stale 4242 <bin>/tovlane-server"},
       {},
       {"ended a previous Tovlane's tovlane-server (pid 4242) that still held 8081"}},
      {"a foreign program on 8081",
       [](Rig& r) {
         r.probe->taken = {8081};
         r.probe->holders[8081] = {4242, "/usr/sbin/nginx"};
       },
       true,
       {},
       {8081},
       {}},
      {"our name in other letter case is not ours",
       [&](Rig& r) {
         r.probe->taken = {8081};
         r.probe->holders[8081] = {4242, ours(r, "Tovlane-Server")};
       },
       true,
       {},
       {8081},
       {}},
      {"a backslash is a letter of a name here, not a separator",
       [&](Rig& r) {
         r.probe->taken = {8081};
         // On Linux this is a single file name that happens to hold a backslash. Treating it as a
         // separator would make a foreign program look like ours and end it.
         r.probe->holders[8081] = {4242, r.tree.paths.exe_dir + "\\tovlane-server"};
       },
       true,
       {},
       {8081},
       {}},
      {"a deleted executable of ours",
       [&](Rig& r) {
         r.probe->taken = {8082};
         // Linux adds this suffix to the path of a running program whose file has been removed, as
         // happens when an update replaces it. It has to be cut off before the comparison, and the
         // call and the line then carry the plain name.
         r.probe->holders[8082] = {77, ours(r, "cloudflared") + " (deleted)"};
       },
       true,
       {"end_stale 77 <bin>/cloudflared"},
       {},
       {"ended a previous Tovlane's cloudflared (pid 77) that still held 8082"}},
      {"one process on both ports is ended once",
       [&](Rig& r) {
         r.probe->taken = {8081, 8082};
         r.probe->holders[8081] = {99, ours(r, "tovlane-pass-edge")};
         r.probe->holders[8082] = {99, ours(r, "tovlane-pass-edge")};
       },
       true,
       {"end_stale 99 <bin>/tovlane-pass-edge"},
       {},
       {"ended a previous Tovlane's tovlane-pass-edge (pid 99) that still held 8081"}},
      {"a holder that will not end keeps its port",
       [&](Rig& r) {
         r.probe->taken = {8081};
         r.probe->holders[8081] = {4242, ours(r, "tovlane-server")};
         // When the process cannot be ended, no success line is written and 8081 stays listed, so
         // the status can still tell the user who holds it.
         r.host->stale_error = "still running";
       },
       true,
       {"end_stale 4242 <bin>/tovlane-server"},
       {8081},
       {}},
      {"our server on the configured port",
       [&](Rig& r) {
         r.probe->taken = {8470};
         r.probe->holders[8470] = {31, ours(r, "tovlane-server")};
       },
       false,
       {"end_stale 31 <bin>/tovlane-server"},
       {},
       {"ended a previous Tovlane's tovlane-server (pid 31) that still held 8470"}},
      {"a child of ours still runs: no clean-up",
       [&](Rig& r) {
         // The host already runs a child when start() is called, so the holder could belong to the
         // present run. Nothing is ended, though the path is ours, and the port counts as held.
         r.host->running[0] = true;
         r.probe->taken = {8081};
         r.probe->holders[8081] = {4242, ours(r, "tovlane-server")};
       },
       true,
       {},
       {8081},
       {}},
      {"an instance without the lock ends nothing",
       [&](Rig& r) {
         // Both holders run our programs, yet this supervisor may end none. Only 8081 is listed
         // afterwards: port_holders keeps the pass ports, not the configured server port 8470.
         r.sup->ends_stale = false;
         r.probe->taken = {8081, 8470};
         r.probe->holders[8081] = {4242, ours(r, "tovlane-pass-edge")};
         r.probe->holders[8470] = {31, ours(r, "tovlane-server")};
       },
       true,
       {},
       {8081},
       {}},
      {"ending a stale pass edge frees both its ports",
       [&](Rig& r) {
         r.probe->taken = {8081, 8082};
         r.probe->holders[8081] = {99, ours(r, "tovlane-pass-edge")};
         r.probe->holders[8082] = {99, ours(r, "tovlane-pass-edge")};
         // As on the system: once it is gone, nobody listens on either port.
         r.host->on_end_stale = [&r](std::uint32_t pid) {
           // Drops each port of the ended process, from the holders and from the taken ports
           // together. The clean-up must cope with 8082 coming free while it deals with 8081.
           std::erase_if(r.probe->holders, [&](const auto& h) {
             if (h.second.first != pid) return false;
             r.probe->taken.erase(h.first);
             return true;
           });
         };
       },
       true,
       {"end_stale 99 <bin>/tovlane-pass-edge"},
       {},
       {"ended a previous Tovlane's tovlane-pass-edge (pid 99) that still held 8081"}},
      {"the ports our own running pass edge holds are not taken",
       [&](Rig& r) {
         r.host->running[0] = r.host->running[1] = true;
         // Ids of the present run's processes, the pass edge and the helper it started. A pass
         // port held by one of them is in proper use, so it is not reported as taken.
         r.host->our_pids = {500, 501};
         r.probe->taken = {8081, 8082};
         r.probe->holders[8081] = {500, ours(r, "tovlane-pass-edge")};
         r.probe->holders[8082] = {501, ours(r, "cloudflared")};
       },
       true,
       {},
       {},
       {}},
      {"without a token held pass ports are forgotten",
       [](Rig& r) {
         // Without a token the pass edge does not run and needs neither port, so a foreign holder
         // must not turn the status into PortTaken.
         r.probe->taken = {8081};
         r.probe->holders[8081] = {4242, "/usr/sbin/nginx"};
       },
       false,
       {},
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(ready_config("mybox"), row.token);
    row.setup(rig);
    rig.sup->start();
    std::vector<std::string> stale;
    // Taken by value, because the temporary folder differs on each run and is replaced in the copy
    // by a fixed word; the host's own record stays as it was.
    for (auto call : rig.host->calls) {
      if (!call.starts_with("end_stale")) continue;
      if (auto at = call.find(rig.tree.paths.exe_dir); at != std::string::npos) {
        call.replace(at, rig.tree.paths.exe_dir.size(), "<bin>");
      }
      stale.push_back(call);
    }
    EXPECT_EQ(stale, row.stale_calls);
    std::vector<std::uint16_t> held;
    for (const auto& h : rig.sup->port_holders) held.push_back(h.port);
    EXPECT_EQ(held, row.held_after);
    EXPECT_EQ(rig.sup->pending_lines, row.lines);
    // The next tick hands the lines out first of all.
    auto got = logs(rig.tick_at(0));
    // Keeps only as many lines as the row expects, since "started" lines may follow. The minimum
    // matters when too few came: a plain resize would pad with empty strings.
    got.resize(std::min(got.size(), row.lines.size()));
    EXPECT_EQ(got, row.lines);
    EXPECT_TRUE(rig.sup->pending_lines.empty());
  }
}

// The probe records what it was asked. A free port costs one question and no search for its
// holder, and without a token the pass ports are not asked about at all.
TEST(Supervisor, AFreeServerPortIsNeverLookedUp) {
  Rig rig;
  rig.sup->start();
  EXPECT_EQ(rig.probe->free_asked, (std::vector<std::uint16_t>{8470}));
  EXPECT_TRUE(rig.probe->holder_asked.empty());
}

// --- the Pass name learned from the pass edge ---

TEST(Supervisor, NameLearnedFromThePassEdgeIsSavedAndStartsTheServer) {
  Rig rig(ready_config(""), true);
  rig.sup->start();
  auto events = rig.tick_at(0);
  EXPECT_EQ(rig.host->calls, std::vector<std::string>{"spawn sidecar"});  // the pass edge alone, to learn the name

  // Blanks around the name and members that the supervisor does not use are allowed; the name is
  // taken as the trimmed newbox.
  rig.tree.write_state("credential.json",
                       R"({"response":{"substrate":"s","name":" newbox ","issued_at":3,"more":{}},"received_at":4,"x":[1]})");
  rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":12})");
  events = rig.tick_at(500);
  EXPECT_TRUE(has_log(events, "supervisor: the control plane named this box newbox"));
  // The event line is handled before the spawns of the tick, so the server starts at once. The
  // pass edge already runs under the right name and is left alone.
  EXPECT_TRUE(has_log(events, "instance: started"));  // same tick, no restart
  EXPECT_EQ(rig.sup->config.name, "newbox");
  EXPECT_TRUE(in_phase<Phase::Supervising>(*rig.sup));
  EXPECT_FALSE(rig.sup->restart_after_stop);
  auto saved = load_config_file(rig.tree.paths.config_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, "newbox");

  // A different name later: saved and both children restarted.
  rig.tree.write_state("credential.json", R"({"response":{"name":"otherbox"}})");
  rig.sidecar_says(R"({"event":"refresh","outcome":"ok","ms":12})");
  events = rig.tick_at(1000);
  EXPECT_TRUE(has_log(events, "supervisor: the control plane renamed this box to otherbox; restarting"));
  EXPECT_EQ(load_config_file(rig.tree.paths.config_file)->name, "otherbox");
  // A rename needs both children on the new name. It therefore goes through an ordinary stop with
  // the restart flag set, and the new name is saved before that, since the restart goes by the
  // saved values.
  EXPECT_TRUE(rig.sup->restart_after_stop);
  EXPECT_EQ(rig.sup->pass_state, PassState::Unset);
  EXPECT_EQ(rig.host->count("terminate sidecar"), 1);
  events = rig.tick_at(1500);  // both have stopped: start again on the saved name
  EXPECT_TRUE(has_log(events, "supervisor: starting again on the saved values"));
  EXPECT_TRUE(has_log(events, "instance: started"));
  EXPECT_TRUE(has_log(events, "sidecar: started"));
}

TEST(Supervisor, NamesThatAreNotTaken) {
  // One credential file with the name configured before it and the outcome that leads to it. None
  // of the rows may change the name, write the configuration file or log a supervisor line.
  struct Row {
    const char* what;
    std::string configured;
    std::string file;  // empty: no file
    std::string outcome;
  };
  const Row rows[] = {
      {"no file", "", "", "ok"},
      {"malformed file", "", "{", "ok"},
      {"name of the wrong type", "", R"({"response":{"name":5}})", "ok"},
      {"response of the wrong type", "", R"({"response":"newbox"})", "ok"},
      {"received_at of the wrong type", "", R"({"response":{"name":"newbox"},"received_at":"x"})", "ok"},
      {"no name", "", R"({"response":{}})", "ok"},
      {"blank name", "", R"({"response":{"name":"  "}})", "ok"},
      {"capital letters", "", R"({"response":{"name":"NewBox"}})", "ok"},
      {"digits only", "", R"({"response":{"name":"123"}})", "ok"},
      {"dashes in third and fourth place", "", R"({"response":{"name":"ab--c"}})", "ok"},
      {"too short", "", R"({"response":{"name":"ab"}})", "ok"},
      {"the configured name again", "mybox", R"({"response":{"name":"mybox"}})", "ok"},
      {"replay with a name set is not read", "mybox", R"({"response":{"name":"otherbox"}})", "replay"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(ready_config(row.configured), true);
    rig.sup->start();
    rig.tick_at(0);
    if (!row.file.empty()) rig.tree.write_state("credential.json", row.file);
    // The raw string is closed and opened again around the outcome, so an outcome of replay gives
    // a line whose outcome member reads "replay".
    rig.sidecar_says(R"({"event":"attach","outcome":")" + row.outcome + R"(","ms":1})");
    auto events = rig.tick_at(500);
    for (const auto& line : logs(events)) EXPECT_FALSE(line.starts_with("supervisor:")) << line;
    EXPECT_EQ(rig.sup->config.name, row.configured);
    // The file did not exist before, so its presence would show that a refused name had been
    // saved.
    EXPECT_FALSE(std::filesystem::exists(rig.tree.paths.config_file));
  }
  {
    // replay without a name reads the file.
    Rig rig(ready_config(""), true);
    rig.sup->start();
    rig.tick_at(0);
    rig.tree.write_state("credential.json", R"({"response":{"name":"12a"}})");
    rig.sidecar_says(R"({"event":"refresh","outcome":"replay","ms":1})");
    // An outcome of replay does lead to the file while no name is set. The name 12a is also the
    // shortest kind accepted: three characters, digits first, with one letter among them.
    EXPECT_TRUE(has_log(rig.tick_at(500), "supervisor: the control plane named this box 12a"));
  }
}

TEST(Supervisor, RenameWhileUpdatingOrUnsavedOrStopping) {
  {
    // While an update installs the name is logged and saved, without a restart.
    Rig rig(ready_config("mybox"), true);
    rig.sup->start();
    rig.tick_at(0);
    rig.sup->updating = true;
    rig.tree.write_state("credential.json", R"({"response":{"name":"otherbox"}})");
    rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":1})");
    auto events = rig.tick_at(500);
    EXPECT_TRUE(has_log(events, "supervisor: the control plane renamed this box to otherbox; restarting"));
    EXPECT_EQ(load_config_file(rig.tree.paths.config_file)->name, "otherbox");
    // The install controls the children, so the rename must not stop them now. The saved name is
    // there for the next start.
    EXPECT_TRUE(in_phase<Phase::Supervising>(*rig.sup));
    EXPECT_FALSE(rig.sup->restart_after_stop);
  }
  {
    // A save that fails is logged; the name is still used.
    Rig rig(ready_config(""), true);
    // A folder at the file's path makes the save fail. Changing the file's permissions would not
    // do so for a test run as root.
    std::filesystem::create_directories(rig.tree.paths.config_file);  // a folder where the file goes
    rig.sup->start();
    rig.tick_at(0);
    rig.tree.write_state("credential.json", R"({"response":{"name":"newbox"}})");
    rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":1})");
    auto events = rig.tick_at(500);
    const auto lines = logs(events);
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](auto& l) { return l.starts_with("supervisor: the new name could not be saved: "); }),
              1);
    EXPECT_EQ(rig.sup->config.name, "newbox");
    EXPECT_TRUE(has_log(events, "instance: started"));
  }
  {
    // During a stop without restart the name is dropped.
    Rig rig(ready_config("mybox"), true);
    rig.sup->start();
    rig.tick_at(0);
    // Holds the stop in its first stage, so that the attach line is still read while the
    // supervisor is stopping.
    rig.host->obeys_term[1] = false;
    rig.sup->stop();
    rig.tree.write_state("credential.json", R"({"response":{"name":"otherbox"}})");
    rig.sidecar_says(R"({"event":"attach","outcome":"ok","ms":1})");
    rig.tick_at(500);
    EXPECT_EQ(rig.sup->config.name, "mybox");
    // Nothing may be left waiting either: a rename kept here would take effect at some later
    // start, although the user only asked for a stop.
    EXPECT_FALSE(rig.sup->pending_rename);
  }
}

// The supervisor still holds its copy of the token, but the spawn reads the store and finds none.
// Without a name the server may not start either, so the host is not called at all.
TEST(Supervisor, PassEdgeAloneNeedsTheTokenStillStored) {
  Rig rig(ready_config(""), true);
  rig.sup->start();
  ASSERT_TRUE(rig.sup->pass_token);
  ASSERT_TRUE(rig.sup->credentials->remove("pass-token"));
  rig.tick_at(0);
  EXPECT_TRUE(rig.host->calls.empty());
}

// --- what the children print ---

// The log escapes what the lines hold (LogFile::append); their secrets go here.
TEST(Supervisor, ChildLinesReachTheLogWithoutTheirSecrets) {
  Config config = ready_config("mybox");
  config.storage = fakes::store_of("r2", "https://acct.r2.cloudflarestorage.com", "clips");
  Rig rig(config, /*token=*/true);
  const std::string access = "AKIA0123456789ABCDEF";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  ASSERT_TRUE(rig.sup->credentials->set("s3-access", Secret(access)));
  ASSERT_TRUE(rig.sup->credentials->set("s3-secret", Secret(secret)));
  rig.sup->start();
  auto events = rig.tick_at(0);
  ASSERT_TRUE(has_log(events, "instance: started") && has_log(events, "sidecar: started"));

  const std::string token = "tvp_" + std::string(30, 'a');
  // The first line holds two secrets with only a colon between them, so each must be replaced by
  // itself. The second holds control characters, which pass through this stage unchanged.
  rig.host->lines[0] = {"keys " + access + ":" + secret + " in use", "colour \x1b[31mred\x1b[0m\a\ttab é\xC2\x9B"};
  rig.host->lines[1] = {"token=" + token + "; " + token};
  // The note on dropped lines follows the lines of the same child and precedes those of the other
  // one, so it stands where the gap is.
  rig.host->dropped[0] = 1800;
  events = rig.tick_at(500);
  const auto lines = logs(events);
  const std::vector<std::string> expected{
      "instance: keys (redacted):(redacted) in use",
      "instance: colour \x1b[31mred\x1b[0m\a\ttab é\xC2\x9B",
      "instance: 1800 lines of output dropped (more than the log takes at once)",
      "sidecar: token=(redacted); (redacted)",
  };
  // Stops the test here if lines are missing, as the slice of four below would otherwise read past
  // the end.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
}

// A secret straddling the line cap, at every cut through it, by each child,
// whether the line arrives whole or in pieces: the line readers cut it, the
// tick redacts what the child was given, and the log writes it. Not one of
// its characters is in the file.
TEST(Supervisor, ASecretCutByTheLineCapLeavesNoPartOfItInTheLog) {
  Config config = ready_config("mybox");
  config.storage = fakes::store_of("r2", "https://acct.r2.cloudflarestorage.com", "clips");
  Rig rig(config, /*token=*/true);
  const std::string access = "AKIA0123456789ABCDEF";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string given_token = "tvp_" + std::string(30, 'a');  // the Rig's stored Pass token
  // Stored before start(), so the server's command is built with these keys and the tick knows
  // which values to redact.
  ASSERT_TRUE(rig.sup->credentials->set("s3-access", Secret(access)));
  ASSERT_TRUE(rig.sup->credentials->set("s3-secret", Secret(secret)));
  rig.sup->start();
  ASSERT_TRUE(has_log(rig.tick_at(0), "sidecar: started"));
  // What the host's readers know of each child: the sensitive values it was started with.
  const auto values_of = [](std::initializer_list<std::string_view> texts) {
    // Filled first and shared afterwards, the way a reader holds the values of the child it reads
    // from.
    auto v = std::make_shared<std::vector<Secret>>();
    for (const auto text : texts) v->emplace_back(text);
    return SecretValues(std::move(v));
  };
  const SecretValues server_values = values_of({access, secret});
  const SecretValues edge_values = values_of({given_token});

  struct Case {
    ChildKind child;
    std::string secret;
    bool token_shaped;  // redacted by its shape: whatever of it reaches the cut goes
  };
  const Case cases[] = {
      {ChildKind::Instance, secret, false},
      {ChildKind::Instance, access, false},
      // A Pass token or a bearer token the server was never given.
      {ChildKind::Instance, "tvp_Zq9" + std::string(33, 'k'), true},
      {ChildKind::Instance, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-n", true},
      {ChildKind::Sidecar, given_token, true},
  };
  // Cutting the same line into different pieces puts the cap and the secret on either side of a
  // feed boundary; with pieces of one byte, each possible boundary is met.
  const std::size_t pieces[] = {0, 8192, 1000, 1};  // 0: the line at once

  // A folder apart from the rig's own tree, so emptying the log between rounds touches nothing
  // that the supervisor uses.
  TempTree logs_tree;
  const std::string log_folder = logs_tree.root + "/logs";
  std::uint64_t ms = 0;
  for (const auto& c : cases) {
    const std::string word = child_word(c.child);
    // From a secret that begins just past the cap (0) to one that ends exactly at it (its full
    // length), so each cut between two characters is tried once.
    for (std::size_t before_cut = 0; before_cut <= c.secret.size(); ++before_cut) {
      // Places the cap exactly before_cut characters into the secret. With 39 of a 40-character
      // key before the cut, all but its last character would be logged if the reader only cut the
      // line.
      const std::string filler(MAX_LINE_BYTES - before_cut, 'x');
      const std::string line = filler + c.secret + " and what follows\n";
      for (const std::size_t piece : pieces) {
        auto& lines = rig.host->lines[c.child == ChildKind::Instance ? 0 : 1];
        LineSplitter splitter([&](std::string&& text) { lines.push_back(std::move(text)); },
                              c.child == ChildKind::Instance ? server_values : edge_values);
        // The last piece may be shorter; substr stops at the end of the line by itself.
        const std::size_t step = piece == 0 ? line.size() : piece;
        for (std::size_t at = 0; at < line.size(); at += step) splitter.feed(std::string_view(line).substr(at, step));

        // Each round begins with an empty log, so the file can be compared as a whole and not
        // searched for its last line.
        std::filesystem::remove_all(log_folder);
        auto log = LogFile::open(log_folder);
        ASSERT_TRUE(log) << log.error();
        // Time runs on through all rounds. Only the long line is appended, as a tick may carry
        // other lines that would upset the comparison.
        for (const auto& e : rig.tick_at(ms += 500)) {
          if (e.kind == SupervisorEvent::Kind::Log && e.text.starts_with(word + ": xxx")) {
            ASSERT_TRUE(log->append(e.text));
          }
        }
        // Read while the log is still open, so append has to have passed the text on to the file
        // by the time it returns.
        std::ifstream in(log->path(), std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        // A known value that fits whole before the cap becomes "(redacted)"; one that is cut
        // vanishes without a mark. A token-shaped text that ends exactly at the cap vanishes too,
        // so its round expects the bare filler.
        const bool whole_before_cut = before_cut == c.secret.size();
        const std::string expected =
            word + ": " + filler + (whole_before_cut && !c.token_shaped ? "(redacted)" : "") + "\n";
        // The sizes are compared first, because a failure of the full comparison would print two
        // lines as long as the cap. This message shows only the last 60 bytes, where a leak would
        // be.
        ASSERT_EQ(written.size(), expected.size())
            << word << " " << before_cut << " of " << c.secret << " before the cut, pieces of " << piece
            << "; the log ends: " << written.substr(written.size() > 60 ? written.size() - 60 : 0);
        ASSERT_EQ(written, expected);
      }
    }
  }
}

TEST(Supervisor, CredentialFileIsReadOnceATurnAndOnlyWhenSmallAndShallow) {
  Rig rig(ready_config(""), true);
  rig.sup->start();
  rig.tick_at(0);
  const std::string credential = join_path(rig.tree.paths.state, "credential.json");
  // Written before the watch is set: inotify needs an existing file, and the open made by this
  // write must not be counted.
  rig.tree.write_state("credential.json", R"({"response":{"name":"newbox"}})");
  // Non-blocking, so the loop below ends with a failed read once the events are used up instead of
  // waiting for more.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Opens alternate with closes, so the kernel cannot fold repeated opens into one event.
  ASSERT_GE(::inotify_add_watch(watch, credential.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  // Fifty lines that each ask for the name arrive in one tick. Reading the file for each of them
  // would give fifty opens; one read at the end of the turn is enough.
  for (int i = 0; i < 50; ++i) rig.sidecar_says(R"({"event":"refresh","outcome":"ok","ms":1})");
  EXPECT_TRUE(has_log(rig.tick_at(500), "supervisor: the control plane named this box newbox"));
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    // An event is a header followed by len bytes of name, so the step has to add both. The buffer
    // is aligned for the header because the events are read in place.
    for (char* at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
      opens += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0;
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);

  struct Row {
    const char* what;
    std::string file;
  };
  // Each row breaks a limit in its own way. The first could exhaust the stack of a recursive
  // parser; the other two hold a valid new name, so it is the depth or the size alone that must
  // keep otherbox out.
  const Row rows[] = {
      {"nested past any real document", std::string(100000, '[') + std::string(100000, ']')},
      {"nested in a member", R"({"response":{"name":"otherbox","x":)" + std::string(40, '[') + std::string(40, ']') + "}}"},
      {"larger than the cap", R"({"response":{"name":"otherbox"}})" + std::string(MAX_CREDENTIAL_BYTES, ' ')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig.tree.write_state("credential.json", row.file);
    rig.sidecar_says(R"({"event":"refresh","outcome":"ok","ms":1})");
    // A name that was taken, or an attempt to rename, would show as a supervisor line here.
    for (const auto& line : logs(rig.tick_at(1000))) EXPECT_FALSE(line.starts_with("supervisor:")) << line;
    EXPECT_EQ(rig.sup->config.name, "newbox");
  }
}
