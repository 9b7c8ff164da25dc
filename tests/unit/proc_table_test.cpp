// The kernel's process table, and ending the children an earlier image left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <cerrno>

#include "posix/inherited_children.hpp"
#include "posix/proc_table.hpp"

using namespace tovlane;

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
  for_each_process([&](const ProcStat& p) {
    found_self = p.pid == ::getpid() && p.ppid == ::getppid();
    return !found_self;
  });
  EXPECT_TRUE(found_self);
}

TEST(InheritedChildren, AreEndedAndReapedTheStubbornOnesTooAndNoneLeftAfter) {
  // One child that has ended, one that ends on SIGTERM, one that ignores it.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  const pid_t polite = ::fork();
  if (polite == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t stubborn = ::fork();
  if (stubborn == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  ASSERT_GT(ended, 0);
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stubborn one ignores SIGTERM by now

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(end_inherited_children(std::chrono::milliseconds(300)), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(end_inherited_children(std::chrono::milliseconds(300)), 0u);
}
