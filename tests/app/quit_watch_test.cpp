// The quit pipe's watcher across start-up: a request before the application
// is handed over waits for it (and then stops the app before it starts
// anything) or, when start-up stalls, ends the process; afterwards a request
// is the orderly quit.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "main/quit_watch.hpp"
#include "main/setup.hpp"
#include "main/ticker.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using namespace tovlane::fakes;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view QUIT_LINE = "supervisor: quit asked for from another process\n";

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 3s) {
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
  ASSERT_TRUE(eventually([&] { return pipe.drained(); }, 10s));
  std::this_thread::sleep_for(50ms);

  FakeShell shell;
  shell.windows["main"] = false;
  TrayHandles tray;
  LockState held;
  held.lock_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(setup(*rig.shared, shell, tray, held,
                    SetupDeps{.set_keep_awake = {}, .start_threads = false, .quit_watch = &watch, .ticker = {}})
                  .has_value());
  EXPECT_TRUE(quitting(rig));
  Ticker ticker(*rig.shared, shell, tray);
  EXPECT_FALSE(ticker.turn()) << "the quit was not reported at once";
  EXPECT_EQ(shell.exit_code, 0);
  for (const auto& call : rig.host->calls) EXPECT_FALSE(call.starts_with("spawn")) << call;
}

}  // namespace
