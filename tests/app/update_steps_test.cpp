// The self-update inside the application: the ticker's update steps over a
// scripted updater, the install with its marker and brake, the setup step's
// reading of them, the tray's "update" entry and the two commands.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "main/handlers.hpp"
#include "main/setup.hpp"
#include "main/ticker.hpp"
#include "support/command_rig.hpp"
#include "support/fakes.hpp"
#include "updates/update.hpp"

using namespace tovlane;
using namespace tovlane::fakes;
namespace fs = std::filesystem;

namespace {

// An updater that answers what the test says and records what it is asked.
struct FakeUpdater : UpdatePlugin {
  std::expected<std::optional<Release>, std::string> check(std::optional<std::chrono::seconds> timeout) override {
    std::lock_guard lock(mutex);
    ++checks;
    timeouts.push_back(timeout);
    if (!published.empty()) {
      auto next = published.front();
      if (published.size() > 1) published.erase(published.begin());
      return next;
    }
    return std::optional<Release>();
  }
  std::expected<Installer, std::string> download(const Release& release) override {
    std::lock_guard lock(mutex);
    ++downloads;
    if (download_error) return std::unexpected(*download_error);
    return Installer{release.version, release.notes, UniqueFd(), release.size};
  }
  std::expected<void, std::string> install(const Installer&) override {
    std::lock_guard lock(mutex);
    ++installs;
    marker_at_install = read_file(state_dir + "/" + std::string(MARKER_FILE));
    return install_result;
  }
  std::string restart() override {
    std::lock_guard lock(mutex);
    ++restarts;
    return "the test does not restart";
  }
  int count(int FakeUpdater::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }

  std::mutex mutex;
  std::vector<std::expected<std::optional<Release>, std::string>> published;  // one a check; the last repeats
  std::optional<std::string> download_error;
  std::expected<void, std::string> install_result;
  std::string state_dir;
  std::string marker_at_install;
  std::vector<std::optional<std::chrono::seconds>> timeouts;
  int checks = 0, downloads = 0, installs = 0, restarts = 0;
};

Release release(const std::string& version) { return {version, "Fixes", "https://x/a.tar.gz", 10, "sig"}; }

AppRig::Options updating_app() {
  AppRig::Options o = AppRig::with(ready_config());
  o.updates_possible = true;
  return o;
}

struct Rig {
  explicit Rig(AppRig::Options options = updating_app()) : app(std::move(options)) {
    shell.windows["main"] = false;
    updater->state_dir = app.paths.state;
    updater->published = {std::optional(release("0.9.20"))};
  }
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  Busy verdict = Busy::clips(1);  // no install by itself until a test says quiet
  AppRig app;
  FakeShell shell;
  TrayHandles tray;
  Ticker ticker{*app.shared, shell, tray,
                TickerDeps{.updater = updater, .probe_quiet = [this](SharedApp&) { return verdict; }}};
  LockState no_lock;

  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(app.shared->mutex);
    return f(app.app());
  }
  UpdateState record() {
    return locked([](App& a) { return a.update_record; });
  }
  // Turns until the condition holds (at most five seconds).
  template <class F>
  bool turn_until(F&& condition) {
    for (int i = 0; i < 500; ++i) {
      if (!ticker.turn()) return false;
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Checks, downloads and holds 0.9.20, ready to install.
  void ready_to_install() {
    ASSERT_TRUE(turn_until([&] { return record().installer_in_hand; }));
    locked([](App& a) { a.update_record.install_not_before = 0; });
  }
  std::vector<std::string> update_pages() {
    std::lock_guard lock(shell.mutex);
    return shell.pages["update"];
  }
};

const std::string INSTALLING = "update.html#s=installing&l=Updating%20to%200.9.20%20%C2%B7%20restarting";
const std::string FAILED = "update.html#s=failed&l=0.9.20%20not%20installed%20%C2%B7%20still%200.9.19";

class UpdateSteps : public ::testing::Test {
 protected:
  void TearDown() override { UPDATE_WINDOW_CLOSED.store(false); }
};

TEST_F(UpdateSteps, ANewerBuildIsFoundDownloadedAndInstalledAtAQuietMoment) {
  Rig rig;
  rig.app.run_server();
  rig.verdict = Busy::clips(1);
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.updater->timeouts, (std::vector<std::optional<std::chrono::seconds>>{std::chrono::seconds(15)}));
  EXPECT_EQ(rig.record().stage, UpdateStage::Ready);
  rig.ready_to_install();
  EXPECT_EQ(rig.updater->count(&FakeUpdater::downloads), 1);
  EXPECT_EQ(rig.updater->timeouts.size(), 2u) << "the download thread checks again, without a time-out";
  EXPECT_EQ(rig.updater->timeouts.back(), std::nullopt);

  // Busy: it waits, and says why.
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.record().note, "waiting for a quiet moment (one clip is still being made)");
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0);

  // Quiet: the server is stopped for the install, the window opens.
  rig.verdict = Busy::quiet();
  rig.locked([](App& a) { a.update_record.install_not_before = 0; });
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.record().stage, UpdateStage::Applying);
  EXPECT_TRUE(rig.app.sup().updating);
  EXPECT_EQ(rig.update_pages(), std::vector<std::string>{INSTALLING});
  EXPECT_FALSE(rig.shell.looks["update"].take_focus);
  EXPECT_EQ(rig.shell.looks["update"].background, 0xECEDEFu);
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0) << "not before the server has stopped";

  // The server's stop ends: the marker is written and the build installed, then restarted.
  ASSERT_TRUE(rig.turn_until([&] { return rig.updater->count(&FakeUpdater::restarts) == 1; }));
  EXPECT_EQ(rig.updater->marker_at_install, R"({"auto":true,"from":"0.9.19","to":"0.9.20"})");
  const auto log = rig.app.log_text();
  for (const char* line : {"update: 0.9.20 was downloaded and its signature checks out",
                           "update: stopping to install 0.9.20"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(UpdateSteps, AFailedInstallBrakesTheVersionAndStartsTheServerAgain) {
  Rig rig;
  rig.updater->install_result = std::unexpected(std::string("the disk is full"));
  rig.app.run_server();
  rig.ready_to_install();
  rig.verdict = Busy::quiet();
  ASSERT_TRUE(rig.turn_until([&] { return rig.updater->count(&FakeUpdater::installs) == 1; }));

  const auto r = rig.record();
  EXPECT_EQ(r.stage, UpdateStage::Ready);
  EXPECT_EQ(r.note, "the last attempt did not work: the disk is full");
  EXPECT_EQ(r.brake, "0.9.20");
  EXPECT_TRUE(r.installer_in_hand) << "the owner can ask again";
  EXPECT_EQ(read_file(rig.app.paths.state + "/update-brake"), "0.9.20");
  EXPECT_FALSE(fs::exists(rig.app.paths.state + "/" + std::string(MARKER_FILE)));
  EXPECT_FALSE(rig.app.sup().updating);
  EXPECT_TRUE(rig.app.sup().want_running) << "the server is started again";
  EXPECT_EQ(rig.update_pages().back(), FAILED);
  const auto log = rig.app.log_text();
  EXPECT_NE(log.find("update: the install failed: the disk is full\n"), std::string::npos);
  EXPECT_NE(log.find("update: no automatic retry for 0.9.20\n"), std::string::npos);

  // Never again by itself, even at a quiet moment...
  rig.locked([](App& a) { a.update_record.install_not_before = 0; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 1);
  EXPECT_EQ(update_progress_text(rig.record()), "0.9.20 not installed — no automatic retry");
  // ...but at once when the owner asks.
  rig.locked([](App& a) { a.ask_for_install(); });
  ASSERT_TRUE(rig.turn_until([&] { return rig.updater->count(&FakeUpdater::installs) == 2; }));
  EXPECT_EQ(rig.updater->marker_at_install, R"({"auto":false,"from":"0.9.19","to":"0.9.20"})");
}

TEST_F(UpdateSteps, AnAutomaticInstallWithoutAMarkerIsNotTried) {
  Rig rig;
  rig.ready_to_install();
  // The state folder cannot hold the marker.
  fs::remove_all(rig.app.paths.state);
  std::ofstream(rig.app.paths.state) << "a file";
  rig.verdict = Busy::quiet();
  ASSERT_TRUE(rig.turn_until([&] { return rig.record().stage == UpdateStage::Ready && rig.record().note; }));
  const auto r = rig.record();
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0);
  EXPECT_EQ(r.note, "the last attempt did not work: the marker was not written");
  EXPECT_EQ(r.brake, "0.9.20");
  EXPECT_EQ(update_progress_text(r), "0.9.20 not installed — no automatic retry");
  EXPECT_FALSE(rig.app.sup().updating);
  EXPECT_NE(rig.app.log_text().find("update: the marker was not written: "), std::string::npos);
}

TEST_F(UpdateSteps, RefusalsBeforeTheInstallSayWhy) {
  // The release changed between the check and the download.
  Rig moved;
  moved.updater->published = {std::optional(release("0.9.20")), std::optional(release("0.9.21"))};
  ASSERT_TRUE(moved.turn_until([&] { return moved.record().note && moved.record().note->starts_with("the download"); }));
  EXPECT_EQ(moved.record().note,
            "the download did not work: 0.9.21 is published now, not 0.9.20; nothing was downloaded");

  // Asked while the server is still stopping: it waits ten minutes.
  Rig stopping;
  stopping.app.run_server();
  stopping.ready_to_install();
  stopping.app.host->obeys_term[0] = false;
  stopping.locked([](App& a) {
    a.supervisor.stop();
    a.ask_for_install();
  });
  ASSERT_TRUE(stopping.ticker.turn());
  EXPECT_EQ(stopping.record().note, "waiting for the app to finish stopping");
  EXPECT_EQ(stopping.record().stage, UpdateStage::Ready);

  // A check that finds no build for this machine.
  Rig none;
  none.updater->published = {std::unexpected(std::string("None of the fallback platforms [x] were found"))};
  ASSERT_TRUE(none.ticker.turn());
  EXPECT_EQ(none.record().stage_text, "nothing for this Mac yet");
  EXPECT_NE(none.app.log_text().find("update: the check failed: nothing for this Mac yet\n"), std::string::npos);
}

TEST_F(UpdateSteps, WithUpdatesOffNoCheckStartsAndAnAskedCheckOnlyLogs) {
  AppRig::Options o = updating_app();
  o.config.updates.enabled = false;
  CommandRig commands(o);
  auto updater = std::make_shared<FakeUpdater>();
  TrayHandles tray;
  Ticker ticker{*commands.rig.shared, commands.shell, tray, TickerDeps{.updater = updater, .probe_quiet = {}}};
  ASSERT_TRUE(ticker.turn());
  auto answer = commands.run("check_update");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["update"]["stage"], "Checking…");
  EXPECT_NE(commands.rig.log_text().find("update: a check was asked for\n"), std::string::npos);
  ASSERT_TRUE(ticker.turn());
  EXPECT_EQ(updater->checks, 0);
  std::lock_guard lock(commands.rig.shared->mutex);
  EXPECT_FALSE(commands.rig.app().update_record.checking);
}

TEST_F(UpdateSteps, TheTrayEntryInstallsWhatIsReadyOrAsksForACheck) {
  Rig rig;
  ASSERT_TRUE(rig.ticker.turn());  // checked: 0.9.20 is ready, not yet in hand
  on_tray_menu(*rig.app.shared, rig.shell, "update");
  EXPECT_TRUE(rig.record().checking);
  EXPECT_TRUE(rig.shell.windows["main"]) << "the settings window opens";

  Rig ready;
  ready.ready_to_install();
  ready.locked([](App& a) { a.supervisor.quiet = true; });  // the tray offers the install only then
  on_tray_menu(*ready.app.shared, ready.shell, "update");
  EXPECT_TRUE(ready.record().install_asked);
  EXPECT_FALSE(ready.shell.windows["main"]) << "no window opens";
  EXPECT_NE(ready.app.log_text().find("update: an install was asked for\n"), std::string::npos);
}

class SetupAfterInstall : public ::testing::Test {
 protected:
  struct Case {
    std::string what;
    std::string marker;  // empty: none
    std::string brake;   // empty: none
    std::vector<std::string> lines;
    std::string brake_after;  // empty: no file
    std::string page;         // the update window's page, empty: no window
  };
};

TEST_F(SetupAfterInstall, TheMarkerAndBrakeDecideTheWindowAndTheLog) {
  const Case cases[] = {
      {"arrived", R"({"auto":true,"from":"0.9.18","to":"0.9.19"})", "0.9.21", {"update: 0.9.19 replaced 0.9.18"}, "",
       "update.html#s=starting&l=Starting%200.9.19"},
      {"not installed", R"({"auto":false,"from":"0.9.19","to":"0.9.20"})", "",
       {"update: 0.9.20 was not installed; this is still 0.9.19", "update: no automatic retry for 0.9.20"}, "0.9.20",
       FAILED},
      {"too large", std::string(300, ' '), "0.9.21", {"update: a leftover marker was removed: too large"}, "0.9.21", ""},
      {"an old brake", "", "0.9.18", {}, "", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    fs::create_directories(rig.app.paths.state);
    if (!c.marker.empty()) std::ofstream(rig.app.paths.state + "/update-arrival.json") << c.marker;
    if (!c.brake.empty()) std::ofstream(rig.app.paths.state + "/update-brake") << c.brake;
    ASSERT_TRUE(setup(*rig.app.shared, rig.shell, rig.tray, rig.no_lock,
                      SetupDeps{.set_keep_awake = {}, .start_threads = false, .ticker = {}})
                    .has_value());
    const auto log = rig.app.log_text();
    for (const auto& line : c.lines) EXPECT_NE(log.find(line + "\n"), std::string::npos) << c.what << ": " << line;
    EXPECT_EQ(log.find("update: ") == std::string::npos, c.lines.empty()) << c.what;
    EXPECT_FALSE(fs::exists(rig.app.paths.state + "/update-arrival.json")) << c.what;
    EXPECT_EQ(fs::exists(rig.app.paths.state + "/update-brake"), !c.brake_after.empty()) << c.what;
    if (!c.brake_after.empty()) {
      EXPECT_EQ(read_file(rig.app.paths.state + "/update-brake"), c.brake_after) << c.what;
    }
    EXPECT_EQ(rig.record().brake.value_or(""), c.brake_after) << c.what;
    EXPECT_EQ(rig.update_pages(), c.page.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.page})
        << c.what;
  }
}

TEST_F(UpdateSteps, TheWindowTurnsDoneWhenTheServerIsUpAndClosesAfterTwoSeconds) {
  Rig rig;
  rig.locked([](App& a) { a.splash = Splash::starting("0.9.20", now_ms()); });
  rig.shell.windows["update"] = true;
  ASSERT_TRUE(rig.ticker.turn());  // not offline: done at once
  EXPECT_EQ(rig.update_pages(), std::vector<std::string>{"update.html#s=done&l=Updated%20to%200.9.20"});
  rig.locked([](App& a) { a.splash->at = now_ms() - 2000; });
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_FALSE(rig.shell.windows.contains("update"));
  EXPECT_FALSE(rig.locked([](App& a) { return a.splash.has_value(); }));

  // Closed by the owner: the phase goes on, the window is not shown again.
  rig.locked([](App& a) { a.splash = Splash::starting("0.9.20", now_ms()); });
  UPDATE_WINDOW_CLOSED.store(true);
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_TRUE(rig.locked([](App& a) { return a.splash->phase == Splash::Phase::Done && a.splash->dismissed; }));
  EXPECT_EQ(rig.update_pages().size(), 1u);
}

}  // namespace
