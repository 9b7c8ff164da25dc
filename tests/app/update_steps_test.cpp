// The self-update inside the application: the ticker's update steps over a
// scripted updater, the install with its marker and brake, the setup step's
// reading of them, the tray's "update" entry and the two commands.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "main/handlers.hpp"
#include "main/setup.hpp"
#include "main/ticker.hpp"
#include "posix/threads.hpp"
#include "support/command_rig.hpp"
#include "support/fakes.hpp"
#include "updates/update.hpp"

using namespace tovlane;
using namespace tovlane::fakes;
namespace fs = std::filesystem;

namespace {

// An updater that answers what the test says and records what it is asked.
struct FakeUpdater : UpdatePlugin {
  // Counts the call and releases the mutex before a hung check starts to wait, so that another
  // thread can see through count() that the check is under way. With nothing scripted the answer
  // is an empty optional, a check that worked and found no release.
  std::expected<std::optional<Release>, std::string> check(std::optional<std::chrono::seconds> timeout,
                                                            std::stop_token stop) override {
    {
      std::lock_guard lock(mutex);
      ++checks;
      timeouts.push_back(timeout);
    }
    if (hang_check) {
      if (!wait_for_stop(stop)) return std::unexpected(std::string("the test's check was never stopped"));
      std::lock_guard lock(mutex);
      ++stopped_checks;
    }
    std::lock_guard lock(mutex);
    if (!published.empty()) {
      auto next = published.front();
      // Drops the front answer only while another follows. With 0.9.20 and 0.9.21 scripted, the
      // first check gets 0.9.20 and the second and later ones get 0.9.21.
      if (published.size() > 1) published.erase(published.begin());
      return next;
    }
    return std::optional<Release>();
  }
  // Counts the attempt before it can fail, so downloads also includes those that bring an error.
  std::expected<Installer, std::string> download(const Release& release, std::stop_token) override {
    std::lock_guard lock(mutex);
    ++downloads;
    if (download_error) return std::unexpected(*download_error);
    // There is no file behind the installer, just an empty descriptor; the version is taken from
    // the release, which is what the ticker's later comparison needs.
    return Installer{release.version, release.notes, UniqueFd(), release.size};
  }
  // Takes the mutex twice, with the callback between, because a callback may read this fake or
  // lock the app and the shell. The count goes up before the callback runs, so it says that an
  // install began, not that it worked.
  std::expected<void, std::string> install(const Installer&) override {
    {
      std::lock_guard lock(mutex);
      ++installs;
      // Read at this moment because a failed install removes the marker afterwards, and a test
      // looking later would find no file.
      marker_at_install = read_file(state_dir + "/" + std::string(MARKER_FILE));
    }
    if (during_install) during_install();
    std::lock_guard lock(mutex);
    return install_result;
  }
  // Coming back at all means the restart did not work, and the text is the reason that ends up in
  // the log.
  std::string restart() override {
    std::lock_guard lock(mutex);
    ++restarts;
    return "the test does not restart";
  }
  // The pointer to member lets one locked getter serve all the int counters, as in
  // count(&FakeUpdater::installs).
  int count(int FakeUpdater::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  // Up to a minute (a hang guard); false when no stop came.
  static bool wait_for_stop(const std::stop_token& stop) {
    for (int i = 0; i < 6000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stop.stop_requested();
  }

  // Needed because check() is called both by the turn itself and by the download's own thread,
  // while the test reads the counters from a third place.
  std::mutex mutex;
  std::vector<std::expected<std::optional<Release>, std::string>> published;  // one a check; the last repeats
  std::optional<std::string> download_error;
  std::expected<void, std::string> install_result;
  std::function<void()> during_install;  // runs inside the install, no lock held
  bool hang_check = false;               // a check answers only when stopped
  std::string state_dir;
  std::string marker_at_install;
  std::vector<std::optional<std::chrono::seconds>> timeouts;
  int checks = 0, downloads = 0, installs = 0, restarts = 0;
  int stopped_checks = 0;  // hung checks that a stop ended
};

// Only the version differs between tests; the other fields are fixed filler that the fake updater
// does not check.
Release release(const std::string& version) { return {version, "Fixes", "https://x/a.tar.gz", 10, "sig"}; }

AppRig::Options updating_app() {
  AppRig::Options o = AppRig::with(ready_config());
  o.updates_possible = true;
  return o;
}

// Joins a ticker to the scripted updater, with a quiet probe and a thread starter that a test can
// switch. The ticker's callbacks capture this object's address, so a Rig must stay where it was
// built.
struct Rig {
  explicit Rig(AppRig::Options options = updating_app()) : app(std::move(options)) {
    shell.windows["main"] = false;
    updater->state_dir = app.paths.state;
    // One step above the running 0.9.19, so the first check finds something newer.
    updater->published = {std::optional(release("0.9.20"))};
  }
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  Busy verdict = Busy::clips(1);  // no install by itself until a test says quiet
  AppRig app;
  FakeShell shell;
  TrayHandles tray;
  // Whether the download's thread can be made (it is, unless a test says no).
  std::atomic<bool> threads_start{true};
  // Declared after all that it refers to. The probe copies the verdict when it is called, so a
  // test that assigns verdict changes the answer from the next probe on.
  Ticker ticker{*app.shared, shell, tray,
                TickerDeps{.updater = updater,
                           .probe_quiet = [this](SharedApp&) { return verdict; },
                           .start_thread = [this](std::function<void()> fn) {
                             // When the flag is false the function is dropped without being run,
                             // and the ticker sees the same false as from a thread that could not
                             // be made.
                             return threads_start.load() && try_start_detached(std::move(fn));
                           }}};
  LockState no_lock;

  template <class F>
  auto locked(F&& f) {
    // The lock is held for the whole of f, so f must not call locked() or record() again. The
    // result is returned by value and stays usable once the lock is gone.
    std::lock_guard lock(app.shared->mutex);
    return f(app.app());
  }
  UpdateState record() {
    // Returns a copy, so several fields can be compared as they stood at one moment even while the
    // download's thread goes on.
    return locked([](App& a) { return a.update_record; });
  }
  // Turns until the condition holds (a hang guard of thirty seconds).
  template <class F>
  bool turn_until(F&& condition) {
    for (int i = 0; i < 3000; ++i) {
      // The turn comes before the condition, so at least one turn runs even if the condition
      // already holds. A ticker that ends counts as a failure here.
      if (!ticker.turn()) return false;
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Turns until the ticker is done with the quit (a hang guard of thirty seconds).
  bool turns_until_quit() {
    for (int i = 0; i < 3000; ++i) {
      // The reverse of turn_until(): here the false from turn() is the success.
      if (!ticker.turn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Checks, downloads and holds 0.9.20, ready to install.
  void ready_to_install() {
    // A failed ASSERT leaves only this helper, not the test that called it. The probe says busy by
    // default, so the installer arrives without being installed at once.
    ASSERT_TRUE(turn_until([&] { return record().installer_in_hand; }));
    // An install is not tried before this time; zero makes it due, so the test need not wait.
    locked([](App& a) { a.update_record.install_not_before = 0; });
  }
  std::vector<std::string> update_pages() {
    // The pages are copied under the shell's lock. For a window that was not opened the lookup
    // gives an empty list, so tests can compare without asking first.
    std::lock_guard lock(shell.mutex);
    return shell.pages["update"];
  }
};

// The part after # carries the state in s and the label in l, percent-encoded: %20 is a space and
// %C2%B7 the middle dot, so the label reads "Updating to 0.9.20 · restarting".
const std::string INSTALLING = "update.html#s=installing&l=Updating%20to%200.9.20%20%C2%B7%20restarting";
const std::string FAILED = "update.html#s=failed&l=0.9.20%20not%20installed%20%C2%B7%20still%200.9.19";

class UpdateSteps : public ::testing::Test {
 protected:
  // The flag is process-wide and one of the tests raises it; left up, it would dismiss the update
  // window of a later test.
  void TearDown() override { UPDATE_WINDOW_CLOSED.store(false); }
};

// Follows one update through all its stages: check, download, waiting while busy, stopping the
// server, install, restart. The steps depend on each other, so their order matters.
TEST_F(UpdateSteps, ANewerBuildIsFoundDownloadedAndInstalledAtAQuietMoment) {
  Rig rig;
  rig.app.run_server();
  rig.verdict = Busy::clips(1);
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.updater->timeouts, (std::vector<std::optional<std::chrono::seconds>>{std::chrono::seconds(15)}));
  // Ready says that a newer release was found, not that it was fetched; installer_in_hand tells
  // that separately, and ready_to_install() waits for it.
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
  // Made due again after the busy answer, so that the very next turn asks the probe once more.
  rig.locked([](App& a) { a.update_record.install_not_before = 0; });
  // A single turn only begins the install: it marks the supervisor as updating, opens the window
  // and stops the server. The swap waits for a later turn that finds the server gone.
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_EQ(rig.record().stage, UpdateStage::Applying);
  EXPECT_TRUE(rig.app.sup().updating);
  EXPECT_EQ(rig.update_pages(), std::vector<std::string>{INSTALLING});
  EXPECT_FALSE(rig.shell.looks["update"].take_focus);
  EXPECT_EQ(rig.shell.looks["update"].background, 0xECEDEFu);
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0) << "not before the server has stopped";

  // The server's stop ends: the marker is written and the build installed, then restarted.
  ASSERT_TRUE(rig.turn_until([&] { return rig.updater->count(&FakeUpdater::restarts) == 1; }));
  // "auto" is true because nobody asked for this install; the versions are the running one and the
  // one in hand.
  EXPECT_EQ(rig.updater->marker_at_install, R"({"auto":true,"from":"0.9.19","to":"0.9.20"})");
  const auto log = rig.app.log_text();
  for (const char* line : {"update: 0.9.20 was downloaded and its signature checks out",
                           "update: stopping to install 0.9.20"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The main loop is busy when the install is decided: the window is asked to
// show the install first, and the new build takes the process's place only
// after (as a loaded machine showed, the other way round it never showed).
TEST_F(UpdateSteps, TheInstallWaitsForItsWindowToShow) {
  Rig rig;
  rig.ready_to_install();
  std::vector<std::string> pages_at_install;
  // The pages are copied from inside the install. Looked at afterwards, they would show that the
  // window opened, but not that it opened first.
  rig.updater->during_install = [&] { pages_at_install = rig.update_pages(); };
  {
    std::lock_guard lock(rig.shell.mutex);
    // Posted tasks now queue up instead of running, as on a main loop that is busy. This has to be
    // set before the thread below starts to look for a waiting task.
    rig.shell.hold_posts = true;
  }
  // Waits for a task to be queued, stays busy for another 300 ms and then runs the queue. An
  // install that did not wait would start within those 300 ms and find no page. A jthread joins
  // when destroyed, and it is declared after the rig, so it ends before the rig does.
  std::jthread main_loop([&](std::stop_token stop) {
    while (!stop.stop_requested() && rig.shell.posts_waiting() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // busy a while longer
    rig.shell.run_posted();
  });
  rig.verdict = Busy::quiet();
  ASSERT_TRUE(rig.turn_until([&] { return rig.updater->count(&FakeUpdater::installs) == 1; }));
  EXPECT_EQ(pages_at_install, std::vector<std::string>{INSTALLING});
}

TEST_F(UpdateSteps, AFailedInstallBrakesTheVersionAndStartsTheServerAgain) {
  Rig rig;
  rig.updater->install_result = std::unexpected(std::string("the disk is full"));
  rig.app.run_server();
  rig.ready_to_install();
  rig.verdict = Busy::quiet();
  // The count rises when the install begins, but the condition is looked at only after the turn
  // has returned, so the record read next already holds the outcome.
  ASSERT_TRUE(rig.turn_until([&] { return rig.updater->count(&FakeUpdater::installs) == 1; }));

  const auto r = rig.record();
  EXPECT_EQ(r.stage, UpdateStage::Ready);
  EXPECT_EQ(r.note, "the last attempt did not work: the disk is full");
  EXPECT_EQ(r.brake, "0.9.20");
  EXPECT_TRUE(r.installer_in_hand) << "the owner can ask again";
  // The brake is written to the state folder as well as to the record, so that it also holds after
  // a restart. The marker is removed, since no new build is there to be reported.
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
  // Quiet and due, with the installer in hand: the brake is all that can hold the install back
  // during these five turns.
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
  // A plain file now has the folder's name, so no file can be made inside it. The temporary stream
  // closes at the end of the statement.
  std::ofstream(rig.app.paths.state) << "a file";
  rig.verdict = Busy::quiet();
  // The stage is Ready both before and after the attempt, so the note is needed as well to tell
  // that the attempt is over.
  ASSERT_TRUE(rig.turn_until([&] { return rig.record().stage == UpdateStage::Ready && rig.record().note; }));
  const auto r = rig.record();
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0);
  EXPECT_EQ(r.note, "the last attempt did not work: the marker was not written");
  // The record carries the brake even though the state folder cannot take its file, so this run
  // does not try again by itself.
  EXPECT_EQ(r.brake, "0.9.20");
  EXPECT_EQ(update_progress_text(r), "0.9.20 not installed — no automatic retry");
  EXPECT_FALSE(rig.app.sup().updating);
  EXPECT_NE(rig.app.log_text().find("update: the marker was not written: "), std::string::npos);
}

TEST_F(UpdateSteps, RefusalsBeforeTheInstallSayWhy) {
  // The release changed between the check and the download.
  Rig moved;
  // The first answer goes to the turn's check and the second to the download thread's own check,
  // which therefore finds another version than the one it was sent for.
  moved.updater->published = {std::optional(release("0.9.20")), std::optional(release("0.9.21"))};
  ASSERT_TRUE(moved.turn_until([&] { return moved.record().note && moved.record().note->starts_with("the download"); }));
  EXPECT_EQ(moved.record().note,
            "the download did not work: 0.9.21 is published now, not 0.9.20; nothing was downloaded");

  // Asked while the server is still stopping: it waits ten minutes.
  Rig stopping;
  stopping.app.run_server();
  stopping.ready_to_install();
  // The server now ignores the request to end, so the stop stays unfinished during the turn. Had
  // it obeyed, there might be nothing left to wait for.
  stopping.app.host->obeys_term[0] = false;
  // Both calls are made under one lock, so no turn can see the request without the stop.
  stopping.locked([](App& a) {
    a.supervisor.stop();
    a.ask_for_install();
  });
  ASSERT_TRUE(stopping.ticker.turn());
  EXPECT_EQ(stopping.record().note, "waiting for the app to finish stopping");
  EXPECT_EQ(stopping.record().stage, UpdateStage::Ready);

  // Asked while a restore keeps the server down: it waits for the restore to end.
  Rig restoring;
  restoring.app.run_server();
  restoring.ready_to_install();
  restoring.locked([](App& a) {
    a.restoring = true;
    a.ask_for_install();
  });
  ASSERT_TRUE(restoring.ticker.turn());
  EXPECT_EQ(restoring.record().note, "waiting for the restore to end");
  EXPECT_EQ(restoring.record().stage, UpdateStage::Ready);
  // The refusal comes before anything is stopped: the supervisor is not marked as updating and
  // still wants its server running.
  restoring.locked([](App& a) {
    EXPECT_FALSE(a.supervisor.updating);
    EXPECT_TRUE(a.supervisor.want_running);
  });

  // A check that finds no build for this machine.
  Rig none;
  // The updater's long message becomes a short phrase, and both the record and the log carry that
  // phrase.
  none.updater->published = {std::unexpected(std::string("None of the fallback platforms [x] were found"))};
  ASSERT_TRUE(none.ticker.turn());
  EXPECT_EQ(none.record().stage_text, "nothing for this computer yet");
  EXPECT_NE(none.app.log_text().find("update: the check failed: nothing for this computer yet\n"), std::string::npos);
}

TEST_F(UpdateSteps, AnInstallerThatIsNotTheApprovedVersionIsRefused) {
  // The installer in hand is 0.9.20; by the time the server has stopped, the
  // record names another version, or this build is no longer older.
  struct Case {
    std::string what;
    std::function<void(UpdateState&)> change;
  };
  // Each row changes one side of the comparison: the approved version becomes 0.9.21 while 0.9.20
  // is in hand, or the running version becomes 0.9.20, which the installer no longer exceeds.
  const Case cases[] = {
      {"another version approved", [](UpdateState& r) { r.stage_text = "0.9.21"; }},
      {"not newer than the running build", [](UpdateState& r) { r.running_version = "0.9.20"; }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.app.run_server();
    rig.ready_to_install();
    rig.app.host->obeys_term[0] = false;  // the stop takes a while: the record changes meanwhile
    rig.verdict = Busy::quiet();
    ASSERT_TRUE(rig.ticker.turn()) << c.what;
    ASSERT_EQ(rig.record().stage, UpdateStage::Applying) << c.what;
    // The change and the server's end are made under one lock, so the turn that finds the server
    // stopped also finds the changed record.
    rig.locked([&](App& a) {
      c.change(a.update_record);
      rig.app.host->end(ChildKind::Instance, 0);
    });
    ASSERT_TRUE(rig.turn_until([&] { return rig.record().stage != UpdateStage::Applying; })) << c.what;

    const auto r = rig.record();
    EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0) << c.what;
    // The installer is given up here, unlike after a failed install, where it is kept so that the
    // owner can ask again.
    EXPECT_FALSE(r.installer_in_hand) << c.what;
    EXPECT_EQ(r.stage, UpdateStage::Ready) << c.what;
    EXPECT_EQ(r.note, "the last attempt did not work: the installer in hand is not the version that was approved")
        << c.what;
    EXPECT_FALSE(rig.app.sup().updating) << c.what;
    EXPECT_TRUE(rig.app.sup().want_running) << c.what << ": the server is started again";
    EXPECT_FALSE(fs::exists(rig.app.paths.state + "/" + std::string(MARKER_FILE))) << c.what;
    EXPECT_NE(rig.app.log_text().find(
                  "update: the installer in hand is not the version that was approved; nothing was installed\n"),
              std::string::npos)
        << c.what;
    // Only the start of the page is compared, because the label names versions and these differ
    // between the rows.
    EXPECT_TRUE(rig.update_pages().back().starts_with("update.html#s=failed&l=")) << c.what;
  }
}

TEST_F(UpdateSteps, AnInstallAskedForWithoutTheInstallerFetchesItAgain) {
  Rig rig;
  // The record says ready and in hand, but the ticker holds nothing.
  rig.locked([](App& a) {
    auto& r = a.update_record;
    r.stage = UpdateStage::Ready;
    r.stage_text = "0.9.20";
    r.installer_in_hand = true;
    r.next_check_at = UINT64_MAX;
    r.download_retry_at = 0;
  });
  rig.locked([](App& a) { a.ask_for_install(); });
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_NE(rig.app.log_text().find("update: the installer is not in hand; fetching it again\n"), std::string::npos);
  // The record is corrected to match what the ticker really holds, and this is what lets the
  // following turns start a download.
  EXPECT_FALSE(rig.record().installer_in_hand);
  EXPECT_EQ(rig.record().stage, UpdateStage::Ready);
  EXPECT_FALSE(rig.app.sup().updating) << "nothing was stopped";
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 0);
  // The next turns download it again.
  ASSERT_TRUE(rig.turn_until([&] { return rig.record().installer_in_hand; }));
  EXPECT_EQ(rig.updater->count(&FakeUpdater::downloads), 1);
  EXPECT_NE(rig.app.log_text().find("update: downloading 0.9.20\n"), std::string::npos);
}

TEST_F(UpdateSteps, ADownloadThatBringsNothingSaysWhyAndIsTriedAgainLater) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> arrange;
    std::string reason;
  };
  // Both rows end before download() is called: in the first nothing runs at all, in the second the
  // thread's own check comes back with no release.
  const Case cases[] = {
      // The thread could not be made: its sending end goes unsent.
      {"no thread", [](Rig& r) { r.threads_start = false; }, "the download stopped without a word"},
      // Withdrawn between the check and the download's own check.
      {"withdrawn",
       [](Rig& r) { r.updater->published = {std::optional(release("0.9.20")), std::optional<Release>()}; },
       "that release is no longer published"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.arrange(rig);
    ASSERT_TRUE(rig.turn_until([&] { return rig.record().note && rig.record().note->starts_with("the download"); }))
        << c.what;
    const auto r = rig.record();
    EXPECT_EQ(r.note, "the download did not work: " + c.reason) << c.what;
    EXPECT_FALSE(r.installer_in_hand) << c.what;
    EXPECT_EQ(r.stage, UpdateStage::Ready) << c.what;
    EXPECT_NE(rig.app.log_text().find("update: the download did not work: " + c.reason + "\n"), std::string::npos)
        << c.what;
    // Ten minutes later it is tried again, and this time it comes.
    const std::uint64_t retry_at = r.download_retry_at;
    // The retry time is a point in time, now plus the pause, so it cannot be smaller than the
    // pause itself.
    EXPECT_GE(retry_at, r.retry_ms) << c.what;
    // Taken as a base so that the three turns below prove one thing: no new attempt while the
    // pause lasts.
    const int downloads = rig.updater->count(&FakeUpdater::downloads);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.ticker.turn());
    EXPECT_EQ(rig.updater->count(&FakeUpdater::downloads), downloads) << c.what << ": not before the pause";
    // Puts right what either row had broken. The script must be replaced too, because its last
    // answer repeats and would keep saying that the release is gone.
    rig.threads_start = true;
    rig.updater->published = {std::optional(release("0.9.20"))};
    rig.locked([](App& a) { a.update_record.download_retry_at = 0; });
    ASSERT_TRUE(rig.turn_until([&] { return rig.record().installer_in_hand; })) << c.what;
  }
}

TEST_F(UpdateSteps, TheUpdateWindowTakesTheDesktopsScheme) {
  struct Case {
    std::string what;
    bool settings_window;
    std::optional<std::string> appearance;
    std::uint32_t background;
  };
  // Only a dark answer that is really received gives the dark background. With no answer, or with
  // no settings window, the light one is used, even though the last row's shell would say "Dark".
  const Case cases[] = {
      {"dark desktop", true, "Dark", 0x191816},
      {"light desktop", true, "Light", 0xECEDEF},
      {"no answer", true, std::nullopt, 0xECEDEF},
      {"no settings window", false, "Dark", 0xECEDEF},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (!c.settings_window) rig.shell.windows.erase("main");
    rig.shell.appearance = c.appearance;
    rig.app.run_server();
    rig.ready_to_install();
    rig.verdict = Busy::quiet();
    ASSERT_TRUE(rig.turn_until([&] { return rig.record().stage == UpdateStage::Applying; })) << c.what;
    std::lock_guard lock(rig.shell.mutex);
    // Checked first because the lookup by [] would add a missing entry, and the next line would
    // then compare a default look.
    ASSERT_TRUE(rig.shell.looks.contains("update")) << c.what;
    EXPECT_EQ(rig.shell.looks["update"].background, c.background) << c.what;
  }
}

TEST_F(UpdateSteps, AQuitDuringTheInstallLeavesTheNewBuildForTheNextStart) {
  Rig rig;
  rig.app.run_server();
  rig.ready_to_install();
  // Takes the app's mutex from inside the install, so the ticker must not be holding it while the
  // updater works.
  rig.updater->during_install = [&] {
    rig.locked([](App& a) {
      a.log("supervisor: quit requested");
      a.request_quit();
    });
  };
  rig.verdict = Busy::quiet();
  ASSERT_TRUE(rig.turns_until_quit());
  // The install that was under way is finished and counts as done; the quit only takes away the
  // restart that would have followed.
  EXPECT_EQ(rig.updater->count(&FakeUpdater::installs), 1);
  EXPECT_EQ(rig.updater->count(&FakeUpdater::restarts), 0) << "no restart into the new build";
  EXPECT_EQ(rig.shell.exit_code, 0);
  // The next start finds the marker and reports the arrival; no brake.
  EXPECT_EQ(read_file(rig.app.paths.state + "/" + std::string(MARKER_FILE)),
            R"({"auto":true,"from":"0.9.19","to":"0.9.20"})");
  EXPECT_FALSE(fs::exists(rig.app.paths.state + "/update-brake"));
  EXPECT_EQ(rig.app.log_text().find("update: the install failed"), std::string::npos);
}

// Once the files are swapped, starting the server again would run the new build's files under the
// old program. So this path differs from a failed install: no server, no brake, but a note and a
// quit.
TEST_F(UpdateSteps, ARestartThatFailsAfterTheSwapStartsNothingOldAndQuits) {
  Rig rig;
  rig.app.run_server();
  rig.ready_to_install();
  rig.verdict = Busy::quiet();
  // Counts the host's calls that begin with "spawn ", under the shared lock. The base taken below
  // already includes the server that run_server() started, so only later spawns would make a
  // difference.
  const auto spawns = [&] {
    return rig.locked([&](App&) {
      return std::ranges::count_if(rig.app.host->calls, [](const std::string& c) { return c.starts_with("spawn "); });
    });
  };
  const auto spawned_before = spawns();
  ASSERT_TRUE(rig.turns_until_quit());
  EXPECT_EQ(rig.updater->count(&FakeUpdater::restarts), 1);
  EXPECT_EQ(rig.shell.exit_code, 0);
  EXPECT_EQ(spawns(), spawned_before)
      << "no child started from the new folder by the old build";
  EXPECT_FALSE(rig.app.sup().want_running);
  const auto log = rig.app.log_text();
  EXPECT_NE(log.find("update: 0.9.20 is installed but could not be started: the test does not restart\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("update: the install failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("update: no automatic retry"), std::string::npos) << log;
  // The marker stays, so the next start reports the arrival; no brake for a build that is on disk.
  EXPECT_EQ(read_file(rig.app.paths.state + "/" + std::string(MARKER_FILE)),
            R"({"auto":true,"from":"0.9.19","to":"0.9.20"})");
  EXPECT_FALSE(fs::exists(rig.app.paths.state + "/update-brake"));
  EXPECT_EQ(rig.record().brake, std::nullopt);
  std::lock_guard lock(rig.shell.mutex);
  EXPECT_EQ(rig.shell.notes, (std::vector<std::pair<std::string, std::string>>{
                                 {"Tovlane", "Tovlane was updated to 0.9.20 and must be started again."}}));
}

TEST_F(UpdateSteps, AQuitEndsACheckUnderWayAtOnce) {
  Rig rig;
  // The check now answers only when its stop token is triggered, so the turn can return early only
  // if the quit reaches that token.
  rig.updater->hang_check = true;
  // Waits until the check has been counted, so the quit comes in the middle of it and not before.
  // It also needs the app's mutex, which the turn therefore cannot hold while it checks.
  std::thread quit([&] {
    while (rig.updater->count(&FakeUpdater::checks) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.locked([](App& a) { a.request_quit(); });
  });
  // Blocks until the other thread asks for the quit. It still returns true: this turn only ends
  // the check, and the quit is left to later turns.
  const bool more = rig.ticker.turn();
  quit.join();
  EXPECT_TRUE(more);
  EXPECT_EQ(rig.updater->count(&FakeUpdater::stopped_checks), 1) << "the check waited for its answer";
  EXPECT_EQ(rig.updater->count(&FakeUpdater::checks), 1);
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
  // The answer is wrapped twice, and both layers have to hold a value before the double
  // dereference below.
  ASSERT_TRUE(answer && *answer);
  // The page is told "Checking…" as soon as it asks. With updates off, the next turn clears the
  // checking flag again without calling the updater.
  EXPECT_EQ((**answer)["update"]["stage"], "Checking…");
  EXPECT_NE(commands.rig.log_text().find("update: a check was asked for\n"), std::string::npos);
  ASSERT_TRUE(ticker.turn());
  EXPECT_EQ(updater->checks, 0);
  std::lock_guard lock(commands.rig.shared->mutex);
  EXPECT_FALSE(commands.rig.app().update_record.checking);
}

// One entry with two meanings: without an installer in hand it asks for a check and opens the
// settings window, and with one in hand at a quiet time it asks for the install and opens nothing.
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
  // The marker and brake are files laid down before setup runs; the remaining fields are what the
  // log, the brake file and the update window must show afterwards.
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
  // The running build is 0.9.19. A marker leading to 0.9.19 is an arrival and clears even a brake
  // for 0.9.21; one leading to 0.9.20 means that it was not installed and brakes that version. An
  // unreadable marker leaves the brake alone, and a brake for 0.9.18, already passed, is removed
  // without a word.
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
    // The temporary stream is closed when the statement ends, so the whole text is in the file
    // before setup reads it.
    if (!c.marker.empty()) std::ofstream(rig.app.paths.state + "/update-arrival.json") << c.marker;
    if (!c.brake.empty()) std::ofstream(rig.app.paths.state + "/update-brake") << c.brake;
    ASSERT_TRUE(setup(*rig.app.shared, rig.shell, rig.tray, rig.no_lock,
                      SetupDeps{.set_keep_awake = {}, .start_threads = false, .ticker = {}})
                    .has_value());
    const auto log = rig.app.log_text();
    for (const auto& line : c.lines) EXPECT_NE(log.find(line + "\n"), std::string::npos) << c.what << ": " << line;
    // Works in both directions: a row without expected lines must log nothing about updates at
    // all.
    EXPECT_EQ(log.find("update: ") == std::string::npos, c.lines.empty()) << c.what;
    // The marker is used once: whatever it said, it is gone after setup, so a second start does
    // not report it again.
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
  // Puts the ticker in the phase that follows an arrival, without going through setup.
  rig.locked([](App& a) { a.splash = Splash::starting("0.9.20", now_ms()); });
  rig.shell.windows["update"] = true;
  ASSERT_TRUE(rig.ticker.turn());  // not offline: done at once
  EXPECT_EQ(rig.update_pages(), std::vector<std::string>{"update.html#s=done&l=Updated%20to%200.9.20"});
  // Moves the phase's start back by 2000 ms instead of sleeping; the clock only goes on from
  // there, so the two seconds are over by the next turn.
  rig.locked([](App& a) { a.splash->at = now_ms() - 2000; });
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_FALSE(rig.shell.windows.contains("update"));
  EXPECT_FALSE(rig.locked([](App& a) { return a.splash.has_value(); }));

  // Closed by the owner: the phase goes on, the window is not shown again.
  rig.locked([](App& a) { a.splash = Splash::starting("0.9.20", now_ms()); });
  // Stands for the owner closing the window, which the close handler reports through this flag.
  UPDATE_WINDOW_CLOSED.store(true);
  ASSERT_TRUE(rig.ticker.turn());
  EXPECT_TRUE(rig.locked([](App& a) { return a.splash->phase == Splash::Phase::Done && a.splash->dismissed; }));
  // The one page is from the first half of the test; the dismissed window got no second one.
  EXPECT_EQ(rig.update_pages().size(), 1u);
}

}  // namespace
