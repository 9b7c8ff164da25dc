#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "posix/host.hpp"
#include "posix/spawn.hpp"
#include "posix/system_probe.hpp"
#include "supervision/run_once.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace tovlane::proctest;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const RunLimit QUICK{30s};  // a hang guard: these programs end at once

}  // namespace

// ---- one-shot runs ----

TEST(RunOnce, ReportsExitCodeAndBothStreams) {
  TempDir dir;
  struct Case {
    const char* body;
    std::int32_t code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo out; echo 'it failed' >&2; exit 1", 1, "out\n", "it failed\n"},
      {"exit 255", 255, "", ""},
      {"echo before; kill -TERM $$; sleep 5", -1, "before\n", ""},
      {"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b", ""},  // decoded lossily
  };
  for (const auto& c : cases) {
    const auto result = run_once(dir.script("run.sh", c.body), {}, {}, QUICK);
    ASSERT_TRUE(result) << c.body << ": " << result.error();
    EXPECT_EQ(result->code, c.code) << c.body;
    EXPECT_EQ(result->stdout_text, c.out) << c.body;
    EXPECT_EQ(result->stderr_text, c.err) << c.body;
  }
}

TEST(RunOnce, ChildStartsWithDefaultSignalsAndEmptyMask) {
  TempDir dir;
  // Dispositions we ignore and signals we block must not reach the child.
  struct sigaction ignore{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  const auto usr1 = run_once(dir.script("usr1.sh", "kill -USR1 $$; exit 0"), {}, {}, QUICK);
  const auto blocked = run_once(dir.script("term.sh", "kill -TERM $$; exit 0"), {}, {}, QUICK);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(usr1 && blocked);
  EXPECT_EQ(usr1->code, -1);
  EXPECT_EQ(blocked->code, -1);
}

TEST(RunOnce, ReadsOneMebibyteOnEachStreamWithoutStalling) {
  TempDir dir;
  // stderr is filled first: reading stdout to its end before stderr would stall.
  const auto script = dir.script("big.sh",
                                 "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                                 "head -c 1048576 /dev/zero | tr '\\0' o");
  const auto result = run_once(script, {}, {}, RunLimit{10s});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(result->stderr_text, std::string(1 << 20, 'e'));
}

TEST(RunOnce, WritesInputWholeAndSurvivesAChildThatDoesNotRead) {
  TempDir dir;
  std::string input(1 << 20, 'x');
  input += "end";
  const auto echoed = run_once_with_input("/bin/cat", {}, {}, input, QUICK);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->stdout_text, input);
  // The child exits without reading: the write fails quietly (no SIGPIPE here).
  const auto ignored = run_once_with_input(dir.script("deaf.sh", "exit 7"), {}, {}, input, QUICK);
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_EQ(ignored->code, 7);
}

TEST(RunOnce, EnvironmentIsExactlyTheCopiedFourAndTheGivenVariables) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv tmp("TMPDIR", "/tmp/elsewhere");
  ScopedEnv leak("TOVLANE_SHOULD_NOT_LEAK", "1");
  EnvMap env;
  env.emplace("HOME", EnvValue::plain("/srv/data"));  // overrides the copied one
  env.emplace("A_SETTING", EnvValue::plain("on"));
  env.emplace("TOKEN", EnvValue::sensitive(Secret("s3cr3t")));
  // TZ is copied when it is set here, and left out when it is not; the whole
  // environment comes in the order of the names, copied ones included.
  for (const char* tz_value : {static_cast<const char*>(nullptr), "Europe/Oslo"}) {
    ScopedEnv tz("TZ", tz_value);
    const auto result = run_once("/usr/bin/env", {}, env, QUICK);
    ASSERT_TRUE(result) << result.error();
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    std::vector<std::string> expected{"A_SETTING=on", "HOME=/srv/data"};
    if (!path.empty()) expected.push_back("PATH=" + path);
    expected.insert(expected.end(), {"TMPDIR=/tmp/elsewhere", "TOKEN=s3cr3t"});
    if (tz_value) expected.push_back(std::string("TZ=") + tz_value);
    EXPECT_EQ(split_lines(result->stdout_text), expected);
  }
}

TEST(RunOnce, AValueWithANulIsRefusedNeverCut) {
  TempDir dir;
  const auto script = dir.script("ran.sh", "touch \"$DIR/ran\"");
  EnvMap with_nul;
  with_nul.emplace("STORAGE_DIR", EnvValue::plain(std::string("/srv/clips\0/elsewhere", 21)));
  const auto by_env = run_once(script, {}, with_nul, QUICK);
  ASSERT_FALSE(by_env);
  EXPECT_EQ(by_env.error(), "the value of STORAGE_DIR holds a NUL character, which cannot be passed to a program");
  const auto by_arg = run_once(script, {std::string("ann\0bob", 7)}, {}, QUICK);
  ASSERT_FALSE(by_arg);
  EXPECT_EQ(by_arg.error(), "an argument holds a NUL character, which cannot be passed to a program");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(RunOnce, OutputPastTheCapEndsTheRun) {
  TempDir dir;
  // Three MiB, then a helper of the group that would keep the pipes open.
  const auto script = dir.script("loud.sh", "sleep 600 &\necho $$ > \"$DIR/pid\"\nhead -c 3145728 /dev/zero\nwait");
  GroupReaper reaper;
  const auto result = run_once(script, {}, {}, RunLimit{30s, 1 << 20});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "loud.sh printed more than 1 MiB; it was stopped");
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid)));
  // Within the cap the whole output arrives.
  const auto within = run_once(dir.script("within.sh", "head -c 3145728 /dev/zero"), {}, {}, RunLimit{30s, 3 << 20});
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->stdout_text.size(), 3u << 20);
}

TEST(RunOnce, ChildHasItsOwnGroupAndOnlyDescriptorsZeroToTwo) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto fds = run_once("/bin/ls", {"/proc/self/fd"}, {}, QUICK);
  const auto group = run_once(dir.script("group.sh", "read -r s < /proc/$$/stat; set -- $s; echo $1 $5"), {}, {}, QUICK);
  ::close(leaked);
  ASSERT_TRUE(fds && group);
  // ls itself holds one more descriptor: the folder it lists.
  EXPECT_EQ(split_lines(fds->stdout_text), (std::vector<std::string>{"0", "1", "2", "3"}));
  const auto ids = split_lines(group->stdout_text);
  ASSERT_EQ(ids.size(), 1u);
  const auto blank = ids[0].find(' ');
  EXPECT_EQ(ids[0].substr(0, blank), ids[0].substr(blank + 1)) << "pid and process group differ";
  EXPECT_NE(ids[0].substr(blank + 1), std::to_string(::getpgrp()));
}

TEST(RunOnce, BoundedWaitKillsTheWholeGroupOfAHangingProgram) {
  TempDir dir;
  GroupReaper reaper;
  const auto script = dir.script("hang.sh", "echo $$ > \"$DIR/pid\"; sleep 600 & sleep 600");
  const auto result = run_once(script, {}, {}, RunLimit{400ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "hang.sh did not finish within 0.4 seconds");
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid))) << "a process of the group is left";
}

// A cut ends a run still going at once, with its whole group, however long
// its limit; one asked before the start starts nothing.
TEST(RunOnce, ACutEndsTheWholeGroupAndOneAskedBeforeStartsNothing) {
  TempDir dir;
  GroupReaper reaper;
  const auto script = dir.script("held.sh", "echo $$ > \"$DIR/pid\"; sleep 600 & sleep 600");
  std::stop_source cut;
  std::thread cutter([&] {
    // Cut once the program is at work (or the wait for it gave up).
    (void)wait_for_line(dir / "pid");
    cut.request_stop();
  });
  const auto result = run_once(script, {}, {}, RunLimit{std::chrono::minutes(2)}, cut.get_token());
  cutter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "held.sh was stopped before it finished");
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid))) << "a process of the group is left";

  const auto marker = dir / "started";
  const auto never = dir.script("never.sh", "touch \"" + marker + "\"");
  const auto refused = run_once(never, {}, {}, QUICK, cut.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "never.sh was stopped before it started");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a program leaves running in its group ends with the run: a grandchild
// holding the pipes (which must not hang the run either), one that let them
// go, and one that ignores SIGTERM.
TEST(RunOnce, WhatTheProgramLeftInItsGroupEndsWithTheRun) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"holds the pipes", "sleep 600 & echo $! > \"$DIR/gc\"; echo done; exit 2"},
      {"let the pipes go", "sleep 600 >/dev/null 2>&1 & echo $! > \"$DIR/gc\"; echo done; exit 2"},
      {"ignores SIGTERM",
       "(trap '' TERM; exec sleep 600) >/dev/null 2>&1 & echo $! > \"$DIR/gc\"; sleep 0.1; echo done; exit 2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    GroupReaper reaper;
    const auto script = dir.script("daemon.sh", "echo $$ > \"$DIR/pid\"; " + std::string(c.body));
    // Waiting for what the program left would pass the limit: the run would fail.
    const auto result = run_once(script, {}, {}, RunLimit{20s});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->code, 2) << c.name;
    EXPECT_EQ(result->stdout_text, "done\n") << c.name;
    const auto pid = wait_for_line(dir / "pid");
    ASSERT_TRUE(pid) << c.name;
    // Ended by the run (left alone it would live ten minutes); a process
    // given SIGKILL may take a moment to be scheduled and die.
    EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid))) << c.name << ": a process of the group is left";
    if (const auto gc = wait_for_line(dir / "gc")) ::kill(std::stoi(*gc), SIGKILL);
  }
}

TEST(RunOnce, ProgramThatCannotStartGivesTheSystemText) {
  const auto result = run_once("/nonexistent/tovlane-server", {}, {}, QUICK);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

// ---- the long-pass spawner ----

namespace {
std::optional<std::int32_t> wait_exit(SpawnedChild& child, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = child.poll_exit()) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}
}  // namespace

TEST(Spawner, PollExitGivesTheCodeWithEveryLineAlreadyArrived) {
  TempDir dir;
  PosixSpawner spawner;
  const auto script = dir.script("pass.sh",
                                 "i=1; while [ $i -le 300 ]; do echo \"copied $i\"; i=$((i+1)); done\n"
                                 "printf 'bad \\377 byte\\r\\nstill read\\n' >&2\n"
                                 "printf 'no newline'\n"
                                 "exit 4");
  auto child = spawner.spawn(script, {}, {});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(**child), 4);
  const auto out = (*child)->out_lines();
  ASSERT_EQ(out.size(), 301u);
  EXPECT_EQ(out.front(), "copied 1");
  EXPECT_EQ(out[299], "copied 300");
  EXPECT_EQ(out.back(), "no newline");
  EXPECT_EQ((*child)->err_lines(), (std::vector<std::string>{"bad \xEF\xBF\xBD byte", "still read"}));
  EXPECT_TRUE((*child)->out_lines().empty());
}

// A long pass's line cut at the cap keeps no start of a secret the pass was
// given, on either stream.
TEST(Spawner, ALineCutAtTheCapKeepsNoStartOfAGivenSecret) {
  TempDir dir;
  PosixSpawner spawner;
  const std::string key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  EnvMap env;
  env.emplace("MIGRATE_S3_SECRET_ACCESS_KEY", EnvValue::sensitive(Secret(key)));
  const std::string fill = std::to_string(MAX_LINE_BYTES - 25);
  auto child = spawner.spawn(dir.script("cut.sh", "head -c " + fill + " /dev/zero | tr '\\0' x\n"
                                                  "printf '%s and more\\n' \"$MIGRATE_S3_SECRET_ACCESS_KEY\"\n"
                                                  "head -c " + fill + " /dev/zero | tr '\\0' x >&2\n"
                                                  "printf '%s and more\\n' \"$MIGRATE_S3_SECRET_ACCESS_KEY\" >&2"),
                             {}, env);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(**child), 0);
  const std::vector<std::string> cut{std::string(MAX_LINE_BYTES - 25, 'x')};
  EXPECT_EQ((*child)->out_lines(), cut);
  EXPECT_EQ((*child)->err_lines(), cut);
}

TEST(Spawner, UntakenOutputIsBoundedKeepingTheLastSummaryAndTheFirstError) {
  TempDir dir;
  PosixSpawner spawner;
  const std::size_t extra = 10;
  const auto n = std::to_string(MAX_PASS_LINES + extra);
  auto child = spawner.spawn(dir.script("chatty.sh", "seq 1 " + n + "; echo done; seq 1 " + n + " >&2"), {}, {});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(**child, 20s), 0);
  const auto out = (*child)->out_lines();
  ASSERT_EQ(out.size(), MAX_PASS_LINES);
  EXPECT_EQ(out.front(), std::to_string(extra + 2));
  EXPECT_EQ(out.back(), "done");
  const auto err = (*child)->err_lines();
  ASSERT_EQ(err.size(), MAX_PASS_LINES);
  EXPECT_EQ(err.front(), "1");
  EXPECT_EQ((*child)->take_dropped(), 2 * extra + 1);
  EXPECT_EQ((*child)->take_dropped(), 0u);
}

TEST(Spawner, GrandchildHoldingAPipeDoesNotHangPollExitAndEndsWithThePass) {
  TempDir dir;
  GroupReaper reaper;
  PosixSpawner spawner;
  // The grandchild holds the pipe for ten minutes, far past the wait's bound.
  auto child =
      spawner.spawn(dir.script("bg.sh", "echo $$ > \"$DIR/pid\"; sleep 600 & echo $! > \"$DIR/gc\"; echo hi"), {}, {});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(**child, 60s), 0);
  EXPECT_EQ((*child)->out_lines(), std::vector<std::string>{"hi"});
  // The pass's leftovers ended with it.
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid))) << "the pass's grandchild is left";
  if (const auto gc = wait_for_line(dir / "gc")) ::kill(std::stoi(*gc), SIGKILL);
}

TEST(Spawner, DroppingARunningChildKillsAndReapsIt) {
  TempDir dir;
  PosixSpawner spawner;
  auto child = spawner.spawn(dir.script("long.sh", "echo $$ > \"$DIR/pid\"; exec sleep 600"), {}, {});
  ASSERT_TRUE(child) << child.error();
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);
  // Left alone it would run ten minutes: a drop that waited for it would hang.
  auto dropped = std::async(std::launch::async, [&] { child->reset(); });
  if (dropped.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "dropping the child waited for it";
    ::kill(std::stoi(*pid), SIGKILL);
  }
  dropped.get();
  errno = 0;
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
  EXPECT_EQ(errno, ESRCH);  // killed and reaped, not a zombie
}

// ---- the process host ----

namespace {

const HostGrace QUICK_GRACE{300ms, 1000ms, 20ms, 300ms};

CommandSpec script_spec(const std::string& program, std::string current_dir = {}) {
  CommandSpec spec;
  spec.program = program;
  spec.current_dir = std::move(current_dir);
  return spec;
}

std::optional<std::int32_t> wait_take_exit(PosixHost& host, ChildKind kind, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = host.take_exit(kind)) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The lines a host dropped, counted until `want` were (the readers may still
// be taking the pipe's last bytes after the exit was seen) or the time is up.
std::uint64_t dropped_until(PosixHost& host, ChildKind kind, std::uint64_t want,
                            std::chrono::milliseconds limit = 30s) {
  std::uint64_t dropped = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((dropped += host.take_dropped(kind)) < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return dropped;
}

// Lines drained until `count` arrived or the time is up.
std::vector<std::string> drain_until(PosixHost& host, ChildKind kind, std::size_t count,
                                     std::chrono::milliseconds limit = 30s) {
  std::vector<std::string> all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& l : host.drain_lines(kind)) all.push_back(std::move(l));
    std::this_thread::sleep_for(10ms);
  }
  return all;
}

}  // namespace

TEST(PosixHost, ExitIsHandedOutOnceAndUnknownKindsAreQuiet) {
  TempDir dir;
  PosixHost host(QUICK_GRACE);
  EXPECT_FALSE(host.is_running(ChildKind::Sidecar));
  EXPECT_FALSE(host.take_exit(ChildKind::Sidecar));
  EXPECT_TRUE(host.terminate(ChildKind::Sidecar));
  EXPECT_TRUE(host.kill(ChildKind::Sidecar));
  EXPECT_TRUE(host.drain_lines(ChildKind::Sidecar).empty());

  ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec(dir.script("three.sh", "exit 3"))));
  EXPECT_TRUE(host.is_running(ChildKind::Instance));  // not looked at until polled
  EXPECT_EQ(wait_take_exit(host, ChildKind::Instance), 3);
  EXPECT_FALSE(host.is_running(ChildKind::Instance));
  EXPECT_FALSE(host.take_exit(ChildKind::Instance));

  // An exited record is replaced by the next spawn; a running one refuses it.
  const auto sleeper = script_spec(dir.script("sleeper.sh", "exec sleep 600"));
  ASSERT_TRUE(host.spawn(ChildKind::Instance, sleeper));
  const auto again = host.spawn(ChildKind::Instance, sleeper);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already running");
  EXPECT_TRUE(host.terminate(ChildKind::Instance));
  EXPECT_EQ(wait_take_exit(host, ChildKind::Instance), -1);  // ended by SIGTERM

  const auto missing = host.spawn(ChildKind::Sidecar, script_spec(dir / "not-there"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(host.is_running(ChildKind::Sidecar));
}

TEST(PosixHost, TerminateSignalsTheChildAloneNotItsGroup) {
  TempDir dir;
  GroupReaper reaper;
  PosixHost host(QUICK_GRACE);
  const auto script = dir.script("parent.sh", "sleep 600 &\necho $! > \"$DIR/bg\"\necho ready\nwait");
  ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec(script)));
  ASSERT_EQ(drain_until(host, ChildKind::Instance, 1), std::vector<std::string>{"ready"});
  const auto bg = wait_for_line(dir / "bg");
  ASSERT_TRUE(bg);
  const pid_t helper = std::stoi(*bg);
  const pid_t group = ::getpgid(helper);
  ASSERT_GT(group, 0);

  ASSERT_TRUE(host.terminate(ChildKind::Instance));
  // The polite stop asks the leader alone. Whether or not the leader has
  // ended yet (and the helper become this process's child), a helper still
  // running is neither gone nor a zombie.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(running_not_zombie(helper)) << "SIGTERM went to the whole group";
  int status = 0;
  // Once the leader's exit is seen, what it left in its group is ended with it.
  EXPECT_EQ(wait_take_exit(host, ChildKind::Instance), -1);
  EXPECT_TRUE(GroupReaper::group_gone(group)) << "the helper outlived its leader";
  ::kill(helper, SIGKILL);
  while (::waitpid(helper, &status, WNOHANG) > 0) {
  }
}

TEST(PosixHost, WhatALeaderLeftInItsGroupIsEndedBeforeItIsReaped) {
  TempDir dir;
  GroupReaper reaper;
  PosixHost host(QUICK_GRACE);
  // One helper obeys SIGTERM, one ignores it; the leader then exits on its own.
  const auto script = dir.script("wrapper.sh",
                                 "sleep 600 &\n"
                                 "(trap '' TERM; : > \"$DIR/stubborn\"; exec sleep 600) &\n"
                                 "while [ ! -e \"$DIR/stubborn\" ]; do sleep 0.01; done\n"
                                 "echo $$ > \"$DIR/pid\"\n"
                                 "echo ready\n"
                                 "read nothing < \"$DIR/go\"\n"
                                 "exit 4");
  ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec(script)));
  ASSERT_EQ(drain_until(host, ChildKind::Instance, 1), std::vector<std::string>{"ready"});
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);
  ::close(::open((dir / "go").c_str(), O_WRONLY));  // lets the leader exit
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_take_exit(host, ChildKind::Instance), 4);
  EXPECT_GE(seconds_since(start), 0.25);  // the stubborn helper had its grace
  EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid))) << "a process of the group is left";
}

TEST(PosixHost, OurChildrenAndTheirGroupsAreOursAndNothingElse) {
  TempDir dir;
  GroupReaper reaper;
  PosixHost host(QUICK_GRACE);
  EXPECT_FALSE(host.is_ours(static_cast<std::uint32_t>(::getpid())));
  const auto script = dir.script("edge.sh", "sleep 600 &\necho $! > \"$DIR/helper\"\necho $$ > \"$DIR/pid\"\nexec sleep 600");
  ASSERT_TRUE(host.spawn(ChildKind::Sidecar, script_spec(script)));
  const auto pid = wait_for_line(dir / "pid");
  const auto helper = wait_for_line(dir / "helper");
  ASSERT_TRUE(pid && helper);
  EXPECT_TRUE(host.is_ours(static_cast<std::uint32_t>(std::stoi(*pid))));
  EXPECT_TRUE(host.is_ours(static_cast<std::uint32_t>(std::stoi(*helper))));
  EXPECT_FALSE(host.is_ours(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(host.is_ours(0));
  ASSERT_TRUE(host.kill(ChildKind::Sidecar));
  EXPECT_FALSE(host.is_ours(static_cast<std::uint32_t>(std::stoi(*pid))));
}

TEST(PosixHost, ChildEndedBySigkillReportsMinusOne) {
  TempDir dir;
  PosixHost host(QUICK_GRACE);
  ASSERT_TRUE(host.spawn(ChildKind::Sidecar, script_spec(dir.script("die.sh", "kill -KILL $$"))));
  EXPECT_EQ(wait_take_exit(host, ChildKind::Sidecar), -1);
}

TEST(PosixHost, BufferHoldsAtMostTwoThousandLines) {
  TempDir dir;
  PosixHost host(QUICK_GRACE);
  const auto script = dir.script("chatty.sh", "i=1; while [ $i -le 2500 ]; do echo \"line $i\"; i=$((i+1)); done");
  ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec(script)));
  EXPECT_EQ(wait_take_exit(host, ChildKind::Instance), 0);
  EXPECT_EQ(dropped_until(host, ChildKind::Instance, 500), 500u);
  const auto lines = host.drain_lines(ChildKind::Instance);
  ASSERT_EQ(lines.size(), MAX_WAITING_LINES);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 2000");
  EXPECT_TRUE(host.drain_lines(ChildKind::Instance).empty());
  EXPECT_EQ(host.take_dropped(ChildKind::Instance), 0u);
}

TEST(PosixHost, BufferHoldsAtMostAMebibyteOfLines) {
  TempDir dir;
  PosixHost host(QUICK_GRACE);
  // Forty lines of 64 KiB: only as many as fit in the byte bound wait.
  const auto script = dir.script("wide.sh", "head -c 2621400 /dev/zero | tr '\\0' w | fold -w 65535");
  ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec(script)));
  EXPECT_EQ(wait_take_exit(host, ChildKind::Instance), 0);
  const std::uint64_t kept = MAX_WAITING_BYTES / 65535;
  EXPECT_EQ(dropped_until(host, ChildKind::Instance, 40u - kept), 40u - kept);
  const auto lines = host.drain_lines(ChildKind::Instance);
  EXPECT_EQ(lines.size(), kept);
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  EXPECT_LE(bytes, MAX_WAITING_BYTES);
}

TEST(PosixHost, LinesLoseLineEndsAndBadBytesAndOverlongTails) {
  TempDir dir;
  PosixHost host(QUICK_GRACE);
  const auto script = dir.script("lines.sh",
                                 "pwd\n"
                                 "printf 'one\\r\\ntwo\\n'\n"
                                 "printf 'bad \\377\\n'\n"
                                 "head -c 100000 /dev/zero | tr '\\0' x\n"
                                 "printf '\\nafter\\nlast\\r'");
  ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec(script, dir.path())));
  const auto lines = drain_until(host, ChildKind::Instance, 7);
  // Only a "\r" before a "\n" is part of a line end; the last line keeps its own.
  const std::vector<std::string> expected{dir.path(),          "one",   "two", "bad \xEF\xBF\xBD",
                                          std::string(MAX_LINE_BYTES, 'x'), "after", "last\r"};
  EXPECT_EQ(lines, expected);
}

TEST(PosixHost, KillOfAChildIgnoringSigtermKillsItsGroup) {
  TempDir dir;
  GroupReaper reaper;
  PosixHost host(QUICK_GRACE);
  const auto script = dir.script("stubborn.sh", "trap '' TERM\necho $$ > \"$DIR/pid\"\nsleep 600 &\necho ready\nsleep 600");
  ASSERT_TRUE(host.spawn(ChildKind::Sidecar, script_spec(script)));
  ASSERT_EQ(drain_until(host, ChildKind::Sidecar, 1), std::vector<std::string>{"ready"});
  const auto pid = wait_for_line(dir / "pid");
  ASSERT_TRUE(pid);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.kill(ChildKind::Sidecar));
  EXPECT_GE(seconds_since(start), 0.25);  // SIGTERM was given its grace first
  EXPECT_EQ(host.take_exit(ChildKind::Sidecar), -1);  // then SIGKILL: a script that waited its sleep out exits 0
  EXPECT_TRUE(GroupReaper::group_gone(std::stoi(*pid))) << "a process of the group is left";
}

TEST(PosixHost, ChildRunsAtNiceTenFromItsFirstInstruction) {
  if (::getpriority(PRIO_PROCESS, 0) > 10) GTEST_SKIP() << "this process already runs above nice 10";
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  PosixHost host(QUICK_GRACE);
  // nice(1) without arguments prints its own priority as its first act: a
  // child lowered only after the spawn shows 0 here whenever it wins the race.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(host.spawn(ChildKind::Instance, script_spec("/usr/bin/nice")));
    ASSERT_EQ(wait_take_exit(host, ChildKind::Instance), 0);
    std::vector<std::string> lines;
    for (int wait = 0; lines.empty() && wait < 200; ++wait) {
      lines = host.drain_lines(ChildKind::Instance);
      if (lines.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"10"});
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);  // the spawning thread's lowering stayed its own
}

TEST(PosixHost, EndStaleChecksTheProcessBeforeSignalling) {
  TempDir dir;
  PosixHost host(QUICK_GRACE);
  EXPECT_EQ(host.end_stale(0, "/usr/bin/sleep").error(), "pid out of range");

  // A stale process: started outside the host.
  auto stale = spawn_process("/bin/sleep", {"30"}, {}, SpawnOptions{});
  ASSERT_TRUE(stale);
  const auto pid = static_cast<std::uint32_t>(stale->pid);
  std::optional<std::string> path;
  for (int i = 0; i < 6000 && (!path || file_name_of(*path) != "sleep"); ++i) {
    std::this_thread::sleep_for(5ms);  // until the exec has happened
    path = process_path(stale->pid);
  }
  ASSERT_TRUE(path);

  const auto changed = host.end_stale(pid, *path + "-old");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "not that process any more");
  int status = 0;
  EXPECT_EQ(::waitpid(stale->pid, &status, WNOHANG), 0) << "it was signalled";

  EXPECT_TRUE(host.end_stale(pid, *path));
  ASSERT_EQ(::waitpid(stale->pid, &status, 0), stale->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Our own running child is never ended as stale.
  ASSERT_TRUE(host.spawn(ChildKind::Instance,
                         script_spec(dir.script("ours.sh", "echo $$ > \"$DIR/pid\"; exec sleep 600"))));
  const auto ours = wait_for_line(dir / "pid");
  ASSERT_TRUE(ours);
  const auto refused = host.end_stale(static_cast<std::uint32_t>(std::stoi(*ours)), "/usr/bin/sleep");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ours and running");
  EXPECT_TRUE(host.kill(ChildKind::Instance));
}
