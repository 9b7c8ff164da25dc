// The quit pipe's watcher across start-up: a request before the application
// is handed over waits for it (and then stops the app before it starts
// anything) or, when start-up stalls, ends the process; afterwards a request
// is the orderly quit.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "main/quit_watch.hpp"
#include "main/setup.hpp"
#include "main/ticker.hpp"
#include "posix/instance_lock.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using namespace tovlane::fakes;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view QUIT_LINE = "supervisor: quit asked for from another process\n";

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 30s) {
  return tovlane::fakes::eventually(condition, limit, 5ms);
}

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void request() const { ASSERT_EQ(::write(write_end.get(), "\1", 1), 1); }
  void reopen() const { ASSERT_EQ(::write(write_end.get(), "\2", 1), 1); }
  // Whether the watcher has taken every byte written so far.
  bool drained() const {
    int waiting = 0;
    return ::ioctl(read_end.get(), FIONREAD, &waiting) == 0 && waiting == 0;
  }
  UniqueFd read_end, write_end;
};

// The setup step of an instance that holds the lock, its threads not started.
bool set_up_holding_the_lock(AppRig& rig, ShellApi& shell, TrayHandles& tray, QuitWatch& watch) {
  LockState held;
  held.lock_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return setup(*rig.shared, shell, tray, held,
               SetupDeps{.set_keep_awake = {}, .start_threads = false, .quit_watch = &watch, .ticker = {}})
      .has_value();
}

bool quitting(AppRig& rig) {
  std::lock_guard lock(rig.shared->mutex);
  return rig.sup().quitting;
}

TEST(QuitWatch, RequestsBeforeAndAfterTheHandOver) {
  enum class When { AfterHandOver, BeforeHandOver, StartUpStalls };
  for (When when : {When::AfterHandOver, When::BeforeHandOver, When::StartUpStalls}) {
    AppRig rig(ready_config());
    Pipe pipe;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    QuitWatch watch(pipe.read_end.get(), 300ms, [ended] { ended->store(true); });
    if (when == When::AfterHandOver) watch.attach(*rig.shared);
    pipe.request();
    if (when == When::BeforeHandOver) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(quitting(rig));
      watch.attach(*rig.shared);
    }
    if (when == When::StartUpStalls) {
      EXPECT_TRUE(eventually([&] { return ended->load(); }));
      EXPECT_FALSE(quitting(rig));
      EXPECT_EQ(rig.log_text().find(QUIT_LINE), std::string::npos);
      continue;
    }
    EXPECT_TRUE(eventually([&] { return quitting(rig); })) << static_cast<int>(when);
    EXPECT_NE(rig.log_text().find(QUIT_LINE), std::string::npos);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(ended->load()) << "a start-up that went on was ended";
  }
}

TEST(QuitWatch, AReopenShowsTheWindowAndTheWatchStillHearsAQuit) {
  for (bool before_hand_over : {false, true}) {
    AppRig rig(ready_config());
    Pipe pipe;
    QuitWatch watch(pipe.read_end.get(), 300ms, [] { ADD_FAILURE() << "start-up was ended"; });
    auto reopens = std::make_shared<std::atomic<int>>(0);
    const auto reopen = [reopens] { ++*reopens; };
    if (!before_hand_over) watch.attach(*rig.shared, reopen);
    pipe.reopen();
    pipe.reopen();
    if (before_hand_over) {
      std::this_thread::sleep_for(400ms);  // past the grace a quit would get
      EXPECT_EQ(reopens->load(), 0);
      watch.attach(*rig.shared, reopen);
      // Reopens that came before the hand-over show the window once.
      EXPECT_TRUE(eventually([&] { return reopens->load() == 1; })) << reopens->load();
    } else {
      EXPECT_TRUE(eventually([&] { return reopens->load() == 2; })) << reopens->load();
    }
    EXPECT_FALSE(quitting(rig)) << "a reopen quit the app";
    pipe.request();
    EXPECT_TRUE(eventually([&] { return quitting(rig); })) << before_hand_over;
  }
}

TEST(QuitWatch, AQuitBeforeSetupStopsTheAppBeforeItStartsAnything) {
  AppRig rig(ready_config());
  Pipe pipe;
  QuitWatch watch(pipe.read_end.get(), 5s, [] { ADD_FAILURE() << "start-up was ended"; });
  pipe.request();
  // The request is heard before start-up hands the app over, however long a
  // loaded machine keeps the watcher from reading it.
  ASSERT_TRUE(eventually([&] { return pipe.drained(); }, 60s));
  std::this_thread::sleep_for(50ms);

  FakeShell shell;
  shell.windows["main"] = false;
  TrayHandles tray;
  ASSERT_TRUE(set_up_holding_the_lock(rig, shell, tray, watch));
  EXPECT_TRUE(quitting(rig));
  Ticker ticker(*rig.shared, shell, tray);
  EXPECT_FALSE(ticker.turn()) << "the quit was not reported at once";
  EXPECT_EQ(shell.exit_code, 0);
  for (const auto& call : rig.host->calls) EXPECT_FALSE(call.starts_with("spawn")) << call;
}

TEST(QuitWatch, ReopensWhileTheMainLoopIsBusyShowTheWindowOnce) {
  AppRig rig(ready_config());
  Pipe pipe;
  QuitWatch watch(pipe.read_end.get(), 300ms, [] { ADD_FAILURE() << "start-up was ended"; });
  FakeShell shell;
  shell.hold_posts = true;  // a busy main loop
  shell.windows["main"] = false;
  TrayHandles tray;
  ASSERT_TRUE(set_up_holding_the_lock(rig, shell, tray, watch));
  shell.run_posted();
  shell.window_hide("main");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 500; ++i) pipe.reopen();
    ASSERT_TRUE(eventually([&] { return pipe.drained(); }, 30s)) << round;
    EXPECT_EQ(shell.posts_waiting(), 1u) << "round " << round;
    shell.run_posted();
    EXPECT_TRUE(shell.windows["main"]) << round;
    shell.window_hide("main");
  }
  pipe.request();  // the watcher ends with the quit, before the app it holds goes
  EXPECT_TRUE(eventually([&] { return quitting(rig); }));
}

// The real handlers and pipe, in a process of its own: a stalled watcher, a
// storm of reopen signals, then SIGTERM. The quit must be heard once the
// watcher goes on, before the reopens still waiting, which the storm must not
// have piled up. Ends the process: status 0, or 1 with what went wrong (the
// watcher is never torn down, so nothing it uses goes out of scope).
[[noreturn]] void end_scenario(const std::string& folder, const std::string& wrong) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
  std::fflush(stderr);
  std::_Exit(wrong.empty() ? 0 : 1);
}

[[noreturn]] void storm_then_quit() {
  AppRig rig(ready_config());
  const auto end = [&](const std::string& wrong) { end_scenario(rig.tree.path, wrong); };
  // Only this thread takes the two signals: each kill below runs its handler
  // before it returns, so the storm is as large as asked.
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGUSR2);
  sigaddset(&both, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
  auto lock = take_instance_lock(rig.paths.state, 0ms);
  if (lock.outcome != LockOutcome::Held) end("the lock was not taken");
  std::mutex mutex;
  std::condition_variable cv;
  bool stalled = true;
  std::atomic<int> reopens{0};
  QuitWatch watch(lock.state.pipe_read.get(), 5s, [] { std::fputs("start-up was ended\n", stderr); });
  watch.attach(*rig.shared, [&] {
    ++reopens;
    std::unique_lock held(mutex);
    cv.wait(held, [&] { return !stalled; });
  });
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);

  ::kill(::getpid(), SIGUSR2);
  if (!eventually([&] { return reopens.load() == 1; }, 30s)) end("the first reopen never came");
  for (int i = 0; i < 70'000; ++i) ::kill(::getpid(), SIGUSR2);
  ::kill(::getpid(), SIGTERM);
  int waiting = 0;
  ::ioctl(lock.state.pipe_read.get(), FIONREAD, &waiting);
  {
    std::lock_guard held(mutex);
    stalled = false;
  }
  cv.notify_all();
  if (!eventually([&] { return quitting(rig); }, 30s)) {
    end("the quit was lost behind " + std::to_string(waiting) + " bytes in the pipe");
  }
  if (waiting > 2) end(std::to_string(waiting) + " bytes waited in the pipe");
  if (reopens.load() != 1) end(std::to_string(reopens.load() - 1) + " more reopens were passed on before the quit");
  end_scenario(rig.tree.path, "");
}

TEST(QuitWatchDeathTest, AQuitOutrunsAStormOfReopensWhileTheWatcherStalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(storm_then_quit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
