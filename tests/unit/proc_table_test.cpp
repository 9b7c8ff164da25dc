// The kernel's process table, and ending the children an earlier image left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <cerrno>
#include <string>

#include "posix/inherited_children.hpp"
#include "posix/proc_table.hpp"

using namespace tovlane;

// A line reads pid, name in parentheses, state, parent, group. The name may itself hold blanks and
// parentheses, so only the last ")" ends it: "17 (Web Content) (x)) Z 16 3" gives state Z, parent
// 16 and group 3. Missing fields, a doubled blank or a pid below 1 give no result.
TEST(ProcTable, ReadsStateParentAndGroupAfterTheLastParenthesis) {
  struct Case {
    const char* line;
    std::optional<ProcStat> expected;
  };
  const Case cases[] = {
      {"4242 (sleep) S 1 4242 4242 0 -1 4194560 95 0 0 0", ProcStat{4242, 'S', 1, 4242}},
      {"17 (Web Content) (x)) Z 16 3 3 0", ProcStat{17, 'Z', 16, 3}},
      {"9 () R 8 9\n", ProcStat{9, 'R', 8, 9}},
      {"9 (a) R 8", std::nullopt},
      {"9 (a) R", std::nullopt},
      {"9 (a)", std::nullopt},
      {"9 (a)  R 8 9", std::nullopt},
      {"x9 (a) R 8 9", std::nullopt},
      {"0 (a) R 8 9", std::nullopt},
      {"-3 (a) R 8 9", std::nullopt},
      {"9 a) R 8 9", std::nullopt},
      {"9 (a R 8 9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.line), c.expected) << c.line;

  bool found_self = false;
  // Returning false ends the walk. It has to end at the match, because found_self is assigned anew
  // for each process and the next one would set it back to false.
  for_each_process([&](const ProcStat& p) {
    found_self = p.pid == ::getpid() && p.ppid == ::getppid();
    return !found_self;
  });
  EXPECT_TRUE(found_self);
}

TEST(ProcTable, ReadsTheCaughtSignalsMask) {
  struct Case {
    std::string status;
    std::optional<std::uint64_t> expected;
  };
  // The mask is hexadecimal with bit n-1 standing for signal n, so 0x800, which is bit 11, means
  // signal 12.
  const Case cases[] = {
      {"Name:\tTovlane\nSigIgn:\t0000000000001000\nSigCgt:\t0000000180004a02\nCapInh:\t0\n", 0x180004a02},
      {"SigCgt:\t8000000000000000", 0x8000000000000000},
      {"Name:\tSigCgt: 1\nSigCgt:\t0000000000000800\n", 0x800},  // a name cannot pose as the line
      {"SigCgt:\t10000000000000000\n", std::nullopt},              // past 64 signals
      {"SigCgt:\t\n", std::nullopt},
      {"SigCgt:\t-1\n", std::nullopt},
      {"SigCgt:\t00zz\n", std::nullopt},
      {"SigIgn:\t0000000000000800\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_caught_signals(c.status), c.expected) << c.status;

  // This process's own SIGUSR2: ignored or left to its default it is not
  // caught; with a handler it is.
  struct sigaction before{};
  // A null new action only reads the present one, which is put back at the end so that later tests
  // find SIGUSR2 unchanged.
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &before), 0);
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    ::signal(SIGUSR2, disposition);
    EXPECT_FALSE(catches_signal(::getpid(), SIGUSR2));
  }
  struct sigaction handler{};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, nullptr), 0);
  EXPECT_TRUE(catches_signal(::getpid(), SIGUSR2));
  // The answer is for the signal asked about, not for whether the process has any handler.
  EXPECT_FALSE(catches_signal(::getpid(), SIGUSR1));
  ::sigaction(SIGUSR2, &before, nullptr);
}

TEST(InheritedChildren, AreEndedAndReapedTheStubbornOnesTooAndNoneLeftAfter) {
  // One child that has ended, one that ends on SIGTERM, one that ignores it.
  const pid_t ended = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which exit would
  // run and flush a second time.
  if (ended == 0) ::_exit(0);
  const pid_t polite = ::fork();
  if (polite == 0) {
    ::pause();
    ::_exit(0);
  }
  int ignoring[2];
  ASSERT_EQ(::pipe(ignoring), 0);
  const pid_t stubborn = ::fork();
  if (stubborn == 0) {
    ::signal(SIGTERM, SIG_IGN);
    (void)::write(ignoring[1], "1", 1);
    // pause returns once a signal has been handled, so the loop keeps this child from running on
    // into the test body.
    for (;;) ::pause();
  }
  ASSERT_GT(ended, 0);
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  char byte = 0;
  ASSERT_EQ(::read(ignoring[0], &byte, 1), 1);  // the stubborn one ignores SIGTERM by now
  ::close(ignoring[0]);
  ::close(ignoring[1]);

  // The count includes the child that had already ended and only needed reaping. The stubborn one
  // ignores SIGTERM, so that signal alone cannot end it.
  EXPECT_EQ(end_inherited_children(std::chrono::milliseconds(300)), 3u);
  // Cleared so that ECHILD below can only come from this waitpid. With WNOHANG, 0 would mean a
  // child still running and a pid one not yet reaped; -1 with ECHILD means this process has no
  // children.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(end_inherited_children(std::chrono::milliseconds(300)), 0u);
}
