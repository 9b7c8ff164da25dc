// The ticker's turn, the setup step and the main-thread handlers over a fake
// shell and a supervisor on fakes.
#include <gtest/gtest.h>

#include "interface/tray_model.hpp"
#include "main/handlers.hpp"
#include "main/setup.hpp"
#include "main/ticker.hpp"
#include "supervision/env.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using namespace tovlane::fakes;

namespace {

// Member order matters: the ticker is built from app, shell and tray, so they are declared before
// it and, as members are destroyed in reverse order, outlive it. The constructor's body runs after
// every member exists, which is why the window entry can be made there.
struct Rig {
  // The shell makes the settings window, hidden, before anything else runs.
  explicit Rig(Config config = ready_config()) : app(std::move(config)) { shell.windows["main"] = false; }
  AppRig app;
  FakeShell shell;
  TrayHandles tray;
  Ticker ticker{*app.shared, shell, tray};
  LockState no_lock;

  // Passes no keep-awake function and asks for no threads, so a test makes each turn itself by
  // calling ticker.turn() and can check the shell between turns.
  std::expected<void, std::string> setup_now() {
    return setup(*app.shared, shell, tray, no_lock, SetupDeps{.set_keep_awake = {}, .start_threads = false, .ticker = {}});
  }
  // Counts over the whole event list, not since the last look, so a test compares running totals:
  // 1 after the first change, still 1 after an idle turn, 2 after the stop.
  int changed_events() {
    std::lock_guard lock(shell.mutex);
    return static_cast<int>(std::count_if(shell.events.begin(), shell.events.end(),
                                          [](const auto& e) { return e.first == "tovlane://changed"; }));
  }
};

// MACOS_QUIT is shared by the whole process, so a value left at true would reach the next test.
// TearDown also runs when an ASSERT has ended a test early. STOP_STATE is not touched here.
class GlobalsReset : public ::testing::Test {
 protected:
  void TearDown() override { MACOS_QUIT.store(false); }
};

using TickerTurn = GlobalsReset;

TEST_F(TickerTurn, AStatusChangeRefreshesTheTrayOnceAndTellsThePage) {
  Rig rig;
  ASSERT_TRUE(rig.setup_now().has_value());
  EXPECT_EQ(rig.shell.tray_tooltip, "Tovlane · on this computer");  // started and ready: running
  // The first tick spawns the server: the status changes from the last snapshot.
  rig.app.sup().last_status.reset();
  ASSERT_TRUE(rig.ticker.turn());
  // A lower bound is enough: how many tray calls a refresh takes is left open, and the idle turn
  // below is held to the exact count saved after this one.
  EXPECT_GT(rig.shell.tray_calls, 0);
  EXPECT_EQ(rig.changed_events(), 1);
  EXPECT_GT(rig.shell.appearance_reads, 0);

  // A turn in which nothing changed touches no tray item and sends nothing.
  const int calls = rig.shell.tray_calls;
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.shell.tray_calls, calls);
  EXPECT_EQ(rig.changed_events(), 1);

  // A stop changes the status: the tooltip and the icon follow it.
  EXPECT_EQ(rig.shell.tray_icon, tray_icon_png("tray-running"));
  {
    // The supervisor is changed under the shared mutex, and the block gives it back before the
    // next turn, so turn() does not start with this thread still holding the lock.
    std::lock_guard lock(rig.app.shared->mutex);
    rig.app.sup().stop();
  }
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.shell.tray_tooltip, "Tovlane is stopped — open Settings");
  EXPECT_EQ(rig.shell.tray_icon, tray_icon_png("tray-stopped"));
  EXPECT_EQ(rig.changed_events(), 2);
}

TEST_F(TickerTurn, TheAppearanceProbeFillsTheThemeCell) {
  Rig rig;
  // Dark comes first and light second, so the cell has to go from 2 to 1: a probe that filled it
  // just once would fail the second check. Setup is not needed for this.
  rig.shell.appearance = "Adwaita-Dark";
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.app.cell->load(), 2);
  rig.shell.appearance = "Light";
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.app.cell->load(), 1);
}

// Neither setup nor start() has run, so there is no child to wait for and a single turn can finish
// the quit. A false from turn() means the loop is over.
TEST_F(TickerTurn, AQuitWithNothingRunningEndsTheLoopWithExitZero) {
  Rig rig;
  {
    std::lock_guard lock(rig.app.shared->mutex);
    rig.app.app().log("supervisor: quit requested");
    rig.app.app().request_quit();
  }
  EXPECT_FALSE(rig.ticker.turn());
  EXPECT_EQ(rig.shell.exit_code, 0);
  // The finished stop is reported in two places, the shell's exit code and STOP_STATE, which has
  // its own mutex apart from the shared one.
  std::lock_guard lock(STOP_STATE.mutex);
  EXPECT_TRUE(STOP_STATE.stopped);
}

TEST_F(TickerTurn, WhileTheDesktopEndsTheAppOnlyTheQuitReportMatters) {
  Rig rig;
  // Set before the turn begins, so the turn sees it from the start: the appearance task is
  // skipped, yet the quit still ends the loop.
  MACOS_QUIT.store(true);
  {
    std::lock_guard lock(rig.app.shared->mutex);
    rig.app.app().request_quit();
  }
  EXPECT_FALSE(rig.ticker.turn());
  EXPECT_EQ(rig.shell.posted, 0) << "no appearance task while the desktop ends the app";
  EXPECT_FALSE(rig.shell.exit_code.has_value()) << "the final-exit wait ends the process, not the ticker";
}

TEST_F(TickerTurn, TheDesktopEndingTheAppDuringATurnLeavesTheQuitToItsWait) {
  // The desktop's final exit begins after the turn started (here: while the
  // appearance task runs), before the tick's quit report is handled.
  struct QuitMidTurn : FakeShell {
    std::optional<std::string> appearance_name() override {
      MACOS_QUIT.store(true);
      return FakeShell::appearance_name();
    }
  };
  // Built by hand because Rig holds a plain FakeShell. The order is the same as in Rig: whatever
  // the ticker is built from comes before it.
  AppRig app(ready_config());
  QuitMidTurn shell;
  TrayHandles tray;
  Ticker ticker{*app.shared, shell, tray};
  {
    std::lock_guard lock(app.shared->mutex);
    app.app().request_quit();
  }
  {
    std::lock_guard lock(STOP_STATE.mutex);
    // Another test in the same process may have left this true; clearing it proves that the true
    // read at the end comes from this turn.
    STOP_STATE.stopped = false;
  }
  // The flag is false when the turn starts, so the appearance task runs and sets it. The exit code
  // stays empty only if the flag is looked at again when the quit is handled; a value read once at
  // the start would be stale.
  EXPECT_FALSE(ticker.turn());
  EXPECT_FALSE(shell.exit_code.has_value()) << "the final-exit wait ends the process, not the ticker";
  std::lock_guard lock(STOP_STATE.mutex);
  EXPECT_TRUE(STOP_STATE.stopped);
}

TEST_F(TickerTurn, AnUnreachableTunnelIsToldOnceAsANotification) {
  Config config = ready_config();
  config.name = "mybox";
  Rig rig(config);
  rig.app.store_token();
  rig.app.sup().start();
  ASSERT_TRUE(rig.ticker.turn());
  // Child 1 gets the attach line that a pass edge prints, so the tunnel counts as attached before
  // the time jump.
  rig.app.host->lines[1].push_back(R"({"event":"attach","outcome":"ok","ms":1})");
  rig.app.clock->ms = 500;
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_TRUE(rig.shell.notes.empty());

  // The fake clock leaps from 500 to 400,000 ms, about 399.5 seconds without real waiting. The two
  // further turns, 500 ms apart, would each add a note if the notice were repeated.
  for (std::uint64_t ms : {400'000u, 400'500u, 401'000u}) {
    rig.app.clock->ms = ms;
    ASSERT_TRUE(rig.ticker.turn());
  }
  ASSERT_EQ(rig.shell.notes.size(), 1u);
  EXPECT_EQ(rig.shell.notes[0].first, "Tovlane");
  EXPECT_EQ(rig.shell.notes[0].second, public_host("mybox") + " is unreachable from the internet");
}

TEST(Setup, ShowsTheWindowOnlyWhenTheOwnerHasToSeeIt) {
  struct Case {
    const char* name;
    Config config;
    bool token;
    bool window;
    bool started;
  };
  Config hidden = ready_config();
  Config shown = ready_config();
  shown.open_hidden = false;
  Config not_ready;  // an empty bucket store
  std::vector<Case> cases = {
      {"ready and open_hidden", hidden, false, false, true},
      {"ready, window wanted", shown, false, true, true},
      {"not set up", not_ready, false, true, false},
      {"a Pass token alone starts supervising", not_ready, true, true, true},
  };
  for (auto& c : cases) {
    Rig rig(c.config);
    // Stored before setup runs, since the token alone turns the "not set up" outcome into a
    // started supervisor.
    if (c.token) rig.app.store_token();
    ASSERT_TRUE(rig.setup_now().has_value()) << c.name;
    // Rig made this entry as false, so false here means a window that stayed hidden, not a missing
    // key that the lookup has just added.
    EXPECT_EQ(rig.shell.windows["main"], c.window) << c.name;
    EXPECT_EQ(rig.app.sup().want_running, c.started) << c.name;
    ASSERT_EQ(rig.shell.tray_menu.size(), 5u) << c.name;
    EXPECT_EQ(rig.shell.tray_menu[4].id, "quit");
    // Compares what the shell shows with the name setup left in the tray handles, so the two must
    // agree whichever icon the case calls for.
    EXPECT_EQ(rig.shell.tray_icon, tray_icon_png(rig.tray.icon_name)) << c.name;
  }
}

TEST(Setup, ATrayThatCannotBeBuiltFailsTheStart) {
  Rig rig;
  rig.shell.tray_error = "the session bus is not there";
  auto result = rig.setup_now();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the session bus is not there");
}

TEST(Setup, KeepAwakeIsTurnedOnWhenConfigured) {
  Config c = ready_config();
  c.keep_awake = true;
  Rig rig(c);
  std::vector<bool> asked;
  // Calls setup directly because setup_now passes no keep-awake function. Comparing the whole list
  // proves exactly one request, with true, even though the function answers false.
  ASSERT_TRUE(setup(*rig.app.shared, rig.shell, rig.tray, rig.no_lock,
                    SetupDeps{.set_keep_awake = [&](bool on) { asked.push_back(on); return false; },
                              .start_threads = false,
                              .ticker = {}})
                  .has_value());
  EXPECT_EQ(asked, std::vector<bool>{true});
}

using Handlers = GlobalsReset;

TEST_F(Handlers, ClosingTheSettingsWindowHidesItAndTheUpdateWindowCloses) {
  FakeShell shell;
  shell.windows["main"] = true;
  // True means the close was turned into a hide; false, as for "update" below, lets the window
  // really close.
  EXPECT_TRUE(on_close_requested(shell, "main"));
  EXPECT_FALSE(shell.windows["main"]);
  UPDATE_WINDOW_CLOSED.store(false);
  EXPECT_FALSE(on_close_requested(shell, "update"));
  // The exchange reads the flag and clears it in one step, which leaves nothing behind for later
  // tests, as the fixture does not reset it.
  EXPECT_TRUE(UPDATE_WINDOW_CLOSED.exchange(false));
}

TEST_F(Handlers, TrayEntriesDoWhatTheySay) {
  Config config = ready_config();
  config.name = "mybox";
  Rig rig(config);
  on_tray_menu(*rig.app.shared, rig.shell, "no-such-entry");
  EXPECT_FALSE(rig.app.sup().quitting);

  on_tray_menu(*rig.app.shared, rig.shell, "settings");
  EXPECT_TRUE(rig.shell.windows["main"]);
  ASSERT_FALSE(rig.shell.events.empty());
  // The payload is JSON text, so the quotation marks around settings are part of the expected
  // string.
  EXPECT_EQ(rig.shell.events.back(), (std::pair<std::string, std::string>{"tovlane://show", "\"settings\""}));
  // The show reaches a page made by this very show, once it listens.
  EXPECT_EQ(rig.shell.events_until_heard, std::vector<std::string>{"tovlane://show"});

  on_tray_menu(*rig.app.shared, rig.shell, "open-local");
  ASSERT_EQ(rig.shell.opened_uris().size(), 1u);
  EXPECT_EQ(rig.shell.opened_uris()[0], "http://127.0.0.1:8470");

  // No public address (a name but no token): "open" falls back to the local one.
  on_tray_menu(*rig.app.shared, rig.shell, "open");
  ASSERT_EQ(rig.shell.opened_uris().size(), 2u);
  EXPECT_EQ(rig.shell.opened_uris()[1], "http://127.0.0.1:8470");
  // With a token and a Pass name, "open" goes to the public address.
  rig.app.store_token();
  on_tray_menu(*rig.app.shared, rig.shell, "open");
  ASSERT_EQ(rig.shell.opened_uris().size(), 3u);
  EXPECT_EQ(rig.shell.opened_uris()[2], "https://mybox.tovlane.net");

  // In a build that cannot update, "update" is disabled and does nothing.
  rig.shell.windows["main"] = false;
  rig.shell.events.clear();
  EXPECT_FALSE(update_menu_item(rig.app.sup().status()).enabled);
  on_tray_menu(*rig.app.shared, rig.shell, "update");
  EXPECT_FALSE(rig.shell.windows["main"]);
  EXPECT_TRUE(rig.shell.events.empty());

  // "update" (a check, nothing ready to install) opens the Settings screen and tells the page.
  rig.app.app().updates_possible = true;
  // The application and the supervisor each keep their own flag, and the test sets both so that
  // they agree.
  rig.app.sup().updates_possible = true;
  on_tray_menu(*rig.app.shared, rig.shell, "update");
  EXPECT_TRUE(rig.shell.windows["main"]);
  // The order counts too: the page is told to show Settings first and that something changed
  // second.
  ASSERT_EQ(rig.shell.events.size(), 2u);
  EXPECT_EQ(rig.shell.events[0], (std::pair<std::string, std::string>{"tovlane://show", "\"settings\""}));
  EXPECT_EQ(rig.shell.events[1].first, "tovlane://changed");
  EXPECT_FALSE(rig.app.sup().quitting);

  on_tray_menu(*rig.app.shared, rig.shell, "quit");
  EXPECT_TRUE(rig.app.sup().quitting);
  EXPECT_NE(rig.app.log_text().find("supervisor: quit requested\n"), std::string::npos);

  rig.shell.windows["main"] = false;
  on_tray_activate(rig.shell);
  EXPECT_TRUE(rig.shell.windows["main"]);
}

TEST_F(Handlers, WithoutATrayHostTheWindowShowsAndTheOwnerIsTold) {
  constexpr std::string_view LINE =
      "tray: no status-notifier host on this desktop; open Tovlane again to show its window\n";
  struct Case {
    const char* name;
    bool host;
    bool quitting;
    bool shown;
  };
  const Case cases[] = {
      {"a host: the window stays as it was", true, false, false},
      {"no host: the window shows", false, false, true},
      {"no host, but quitting: nothing", false, true, false},
  };
  for (const auto& c : cases) {
    Rig rig(ready_config());
    rig.shell.windows["main"] = false;
    rig.shell.tray_host = c.host;
    if (c.quitting) {
      std::lock_guard lock(rig.app.shared->mutex);
      rig.app.shared->app.request_quit();
    }
    on_tray_host_wait_over(*rig.app.shared, rig.shell);
    EXPECT_EQ(rig.shell.windows["main"], c.shown) << c.name;
    const auto log = rig.app.log_text();
    // The shown column serves both checks: the log line must be present exactly when the window
    // was shown, so the quitting case expects neither.
    EXPECT_EQ(log.find(LINE) != std::string::npos, c.shown) << c.name << ": " << log;
  }
}

}  // namespace

namespace {

// Resets before and after each test: a stopped flag left at true would look like a stop already
// reported, and the final exit itself leaves MACOS_QUIT set.
class FinalExit : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    MACOS_QUIT.store(false);
    std::lock_guard lock(STOP_STATE.mutex);
    STOP_STATE.stopped = false;
  }
};

TEST_F(FinalExit, WaitsForTheStopAndEndsOnceItIsReported) {
  AppRig rig(ready_config());
  rig.run_server();
  rig.host->obeys_term[0] = false;
  // The server stops on its own a little later, as a slow server would.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The final-exit wait is running on the other thread meanwhile. If it kept this mutex
    // throughout, the server's end could not get in and the wait would last the full 60 seconds.
    std::lock_guard lock(rig.shared->mutex);
    rig.host->end(ChildKind::Instance, 0);
  });
  // A budget far longer than the stop: ending at the report, not at the budget.
  on_final_exit(*rig.shared, std::chrono::seconds(60));
  // Joined before the checks because the thread uses rig by reference, and destroying a
  // std::thread that is still joinable terminates the process.
  later.join();
  EXPECT_TRUE(MACOS_QUIT.load());
  std::lock_guard lock(STOP_STATE.mutex);
  EXPECT_TRUE(STOP_STATE.stopped);
  EXPECT_NE(rig.log_text().find("supervisor: quit asked for by the system\n"), std::string::npos);
  EXPECT_EQ(rig.log_text().find("outlasted"), std::string::npos);
}

// Nothing can finish the stop in time: the server ignores the request to end, and the kill is
// 60,000 ms away against a budget of 600 ms. So the call can return only by giving up.
TEST_F(FinalExit, EndsAnywayWhenTheBudgetIsSpent) {
  AppRig rig(ready_config());
  rig.run_server();
  rig.host->obeys_term[0] = false;
  rig.sup().timings.instance_stop_grace_ms = 60'000;  // the kill would come far later
  on_final_exit(*rig.shared, std::chrono::milliseconds(600));
  EXPECT_NE(rig.log_text().find("supervisor: the system's quit outlasted the stop budget; ending anyway.\n"),
            std::string::npos);
}

TEST_F(FinalExit, AnExitRequestBecomesTheOrderlyQuit) {
  AppRig rig(ready_config());
  rig.run_server();
  // Takes no budget, unlike the final exit, and logs the same line as the tray's "quit" entry
  // instead of the one for a quit by the system.
  on_exit_requested(*rig.shared);
  EXPECT_TRUE(rig.sup().quitting);
  EXPECT_NE(rig.log_text().find("supervisor: quit requested\n"), std::string::npos);
}

}  // namespace
