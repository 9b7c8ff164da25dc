// The single-instance lock file as another program may have left it: a link
// at its name is never written through and a FIFO never blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "posix/instance_lock.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(InstanceLock, ALinkAtTheLockIsNeverFollowed) {
  proctest::TempDir dir;
  const auto victim = dir.write("victim", "precious");
  fs::create_directories(dir / "state");
  fs::create_symlink(victim, dir / "state/app.lock");
  const auto taken = take_instance_lock(dir / "state", 0ms);
  EXPECT_EQ(taken.outcome, LockOutcome::Unavailable);
  EXPECT_FALSE(taken.state.lock_fd);
  EXPECT_EQ(proctest::read_text(victim), "precious");
  // Nor does a quit request read through it.
  request_running_instance_quit(dir / "state");
  EXPECT_EQ(proctest::read_text(victim), "precious");
}

TEST(InstanceLock, AFifoAtTheLockBlocksNeitherTheStartNorAQuitRequest) {
  proctest::TempDir dir;
  fs::create_directories(dir / "state");
  const auto lock = dir / "state/app.lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto quit = std::async(std::launch::async, [&] { request_running_instance_quit(dir / "state"); });
  if (quit.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the quit request blocked";
    ::close(::open(lock.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked reader see the end
  }
  quit.get();
  const auto taken = take_instance_lock(dir / "state", 0ms);
  EXPECT_EQ(taken.outcome, LockOutcome::Unavailable);
}
