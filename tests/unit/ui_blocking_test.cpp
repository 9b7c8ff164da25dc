// The blocking pool behind the settings commands: results and failures come
// back as values, and a hung job never keeps other jobs waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/blocking_pool.hpp"
#include "interface/folder_chooser.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using namespace std::chrono_literals;

namespace {

// A gate a job waits at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(BlockingPool, RunBlockingAnswersTheClosuresValueOrError) {
  BlockingPool pool;
  auto ok = run_blocking(pool, [] { return std::expected<int, std::string>(42); });
  EXPECT_EQ(ok, 42);
  auto refused = run_blocking(pool, [] { return std::expected<int, std::string>(std::unexpected("no such bucket")); });
  EXPECT_EQ(refused.error(), "no such bucket");
}

TEST(BlockingPool, AnExceptionBecomesAnErrorText) {
  BlockingPool pool;
  auto thrown = run_blocking(pool, []() -> std::expected<int, std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error(), "the blocking task failed: boom");
  auto odd = run_blocking(pool, []() -> std::expected<int, std::string> { throw 7; });
  EXPECT_EQ(odd.error(), "the blocking task failed");
  // The pool keeps serving after a job failed.
  EXPECT_EQ(run_blocking(pool, [] { return std::expected<int, std::string>(1); }), 1);
}

TEST(BlockingPool, AHungJobDoesNotStarveTheOthers) {
  BlockingPool pool(BlockingPool::Options{.core = 1, .max = 8, .linger = 50ms});
  Gate gate;
  std::latch hung_started(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit([&, opened = gate.opened] {
      hung_started.count_down();
      opened.wait();
    }));
  }
  hung_started.wait();
  // The quick job counts the threads while it runs: a third one, beside the
  // two hung. (Counted after it, the third may have lingered out already.)
  auto quick = std::async(std::launch::async, [&] {
    return run_blocking(pool, [&] { return std::expected<std::size_t, std::string>(pool.threads()); });
  });
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready) << "the quick job waited for the hung ones";
  const auto counted = quick.get();
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_GE(*counted, 3u);
  gate.open.set_value();
  // The extra threads end once idle; the core thread stays.
  EXPECT_TRUE(fakes::eventually([&] { return pool.threads() <= 1; }, 30s));
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, AtTheCapJobsWaitTheirTurn) {
  BlockingPool pool(BlockingPool::Options{.core = 1, .max = 1, .linger = 50ms});
  Gate gate;
  std::latch started(1);
  ASSERT_TRUE(pool.submit([&, opened = gate.opened] {
    started.count_down();
    opened.wait();
  }));
  started.wait();
  auto later = std::async(std::launch::async,
                          [&] { return run_blocking(pool, [] { return std::expected<int, std::string>(9); }); });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  gate.open.set_value();
  EXPECT_EQ(later.get(), 9);
}

TEST(BlockingPool, AStoppedPoolCancels) {
  BlockingPool pool;
  pool.stop();
  EXPECT_FALSE(pool.submit([] {}));
  auto answer = run_blocking(pool, [] { return std::expected<int, std::string>(1); });
  EXPECT_EQ(answer.error(), "the blocking task was cancelled");
}

TEST(BlockingPool, PickFolderAnswersTheChoiceOrNone) {
  BlockingPool pool;
  fakes::FakeShell shell;
  EXPECT_EQ(pick_folder(shell, pool, "Folder", "/start"), std::nullopt);
  shell.picked = "/mnt/nas";
  EXPECT_EQ(pick_folder(shell, pool, "Folder", "/start"), "/mnt/nas");
  ASSERT_EQ(shell.picks.size(), 2u);
  EXPECT_EQ(shell.picks[0], (std::pair<std::string, std::string>("Folder", "/start")));
}

}  // namespace
