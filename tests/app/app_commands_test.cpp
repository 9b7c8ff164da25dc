// The settings window's own commands over a whole App and a recording shell.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "interface/ui.hpp"
#include "main/windows.hpp"
#include "support/command_rig.hpp"

using namespace tovlane;
using fakes::AppRig;
using fakes::CommandRig;

namespace {

// Largest value a cap can take; finite sizes beyond it are clamped to it.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The newline added to the search means the text must run to the end of its log line. The start is
// not anchored, so a line with something in front of the text matches too.
bool has_line(const std::string& log, const std::string& line) {
  return log.find(line + "\n") != std::string::npos;
}

// A gigabyte here is 10^9 bytes, so 1.5 gives 1,500,000,000. Zero, negative, NaN and both infinite
// inputs give 0, while a finite size that is too large gives the u64 maximum. The 1e10 case is
// 10^19 bytes, which is above the signed 64-bit range but inside the unsigned one, so a conversion
// through a signed integer would show.
TEST(SaveCap, GigabytesToBytes) {
  struct Case {
    double gb;
    std::uint64_t bytes;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [gb, bytes] : {
           Case{1.5, 1'500'000'000},
           Case{0.0000000025, 3},  // 2.5 rounds away from zero, not to the even 2
           Case{0.0000000015, 2},
           Case{0.0000000004, 0},
           Case{0, 0},
           Case{-0.0, 0},
           Case{-3, 0},
           Case{std::nan(""), 0},
           Case{inf, 0},
           Case{-inf, 0},
           Case{1e10, 10'000'000'000'000'000'000ULL},       // fits
           Case{18'446'744'073.709553, U64_MAX},               // just past the largest u64
           Case{1e300, U64_MAX},
       }) {
    EXPECT_EQ(cap_bytes(gb), bytes) << gb;
  }
}

// On a ready app the save asks both children to start again on the new cap.
TEST(SaveCap, SavesMarksAndRestartsThroughTheSupervisor) {
  // The config has to be a ready one: on an app that is not ready, the same command saves the cap
  // and asks for no restart.
  CommandRig r(AppRig::with(fakes::ready_config()));
  auto& sup = r.rig.sup();
  sup.start();
  (void)sup.tick();  // the server starts
  // The server must really be running before the save, or there would be nothing to terminate and
  // the counts below would prove nothing.
  ASSERT_TRUE(r.rig.host->running[0]);
  // Both fields are given values after the start that the save must clear, so finding them reset
  // further down can only come from the save.
  sup.pass_state = PassState::Accepted;
  sup.build_withdrawn = true;

  // 2.5 GB is stored as 2,500,000,000 bytes.
  auto answer = r.run("save_cap", {{"gb", 2.5}, {"hard", true}});
  // The answer has two layers: the outer is empty if nobody answered, the inner holds either the
  // JSON or an error text. Both are checked before the JSON is read through two dereferences.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(r.rig.app().config().cap, (Cap{2'500'000'000, true}));
  // Reading the file back shows that the cap reached the disk and not just the App's memory.
  const auto saved = load_config_file(r.rig.paths.config_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->cap, (Cap{2'500'000'000, true}));
  EXPECT_EQ((**answer)["storage"]["cap"]["saved"], true);
  // The view reports 2 for a cap of 2.5 GB, so this number is for display and cannot be turned
  // back into the exact bytes.
  EXPECT_EQ((**answer)["storage"]["cap"]["gb"], 2);

  // The restart pattern, carried out by the next ticks.
  EXPECT_TRUE(sup.restart_after_stop);
  EXPECT_EQ(sup.pass_state, PassState::Unset);
  EXPECT_FALSE(sup.build_withdrawn);
  // No tick has run since the save, so the command itself has already asked for the termination;
  // only the new start is left to the ticks.
  EXPECT_EQ(r.rig.host->count("terminate instance"), 1);
  EXPECT_TRUE(has_line(r.rig.log_text(), "supervisor: restarting on the new cap"));
  for (int i = 0; i < 3; ++i) (void)sup.tick();
  // Two spawns in total: the first start and the one after the cap changed.
  EXPECT_EQ(r.rig.host->count("spawn instance"), 2);
  // The child learns its cap from its environment, in plain decimal bytes, which is why a new cap
  // needs a new process.
  EXPECT_EQ(r.rig.host->envs[0]["STORAGE_BUDGET_BYTES"], "2500000000");
  EXPECT_EQ(r.rig.host->envs[0]["STORAGE_BUDGET_HARD"], "1");

  // The saved mark lasts until the monitor's reading due ten seconds later.
  auto& monitor = r.rig.app().monitor;
  EXPECT_TRUE(monitor.stats_refresh);
  // The clock is read after the save, so the due time can be at most ten seconds ahead of it. The
  // other bound allows one second to have passed in between: a save at 5,000 ms is due at 15,000,
  // and a reading at 5,200 accepts 14,200 to 15,200.
  const auto now = r.rig.app().ms_since_clock_base();
  EXPECT_LE(monitor.next_stats_at, now + 10'000);
  EXPECT_GE(monitor.next_stats_at + 1000, now + 10'000);
}

// A cap of zero bytes means no cap. The -1 becomes 0, and the hard flag is then dropped although
// the command asked for it, so a hard cap of zero bytes is never stored.
TEST(SaveCap, NoCapIsNeverHard) {
  CommandRig r;
  auto answer = r.run("save_cap", {{"gb", -1}, {"hard", true}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(r.rig.app().config().cap, (Cap{0, false}));
}

// Not ready, or an update installing: saved and marked, no restart, no line.
TEST(SaveCap, NoRestartWhenNotReadyOrUpdating) {
  {
    CommandRig r;  // the default store is an empty bucket: not ready
    // value() throws if no answer came at all, and the assertion then checks that the answer is a
    // success.
    ASSERT_TRUE(r.run("save_cap", {{"gb", 1}, {"hard", false}}).value());
    EXPECT_FALSE(r.rig.sup().restart_after_stop);
    EXPECT_TRUE(r.rig.app().monitor.stats_refresh);
    EXPECT_FALSE(has_line(r.rig.log_text(), "supervisor: restarting on the new cap"));
  }
  {
    CommandRig r(AppRig::with(fakes::ready_config()));
    r.rig.run_server();
    // The config is ready here, so this flag alone has to hold the restart back.
    r.rig.sup().updating = true;
    ASSERT_TRUE(r.run("save_cap", {{"gb", 1}, {"hard", false}}).value());
    EXPECT_EQ(r.rig.app().config().cap.bytes, 1'000'000'000u);
    EXPECT_FALSE(r.rig.sup().restart_after_stop);
    EXPECT_EQ(r.rig.host->count("terminate instance"), 0);
    // The whole log must be empty, which rules out any other line as well as the restart one.
    EXPECT_EQ(r.rig.log_text(), "");
  }
}

// A failed write answers its text and leaves the App as it was.
TEST(SaveCap, AFailedSaveChangesNothing) {
  Config c = fakes::ready_config();
  // The old cap differs from the requested one in both size and hardness, so a change to either
  // field would show.
  c.cap = Cap{7'000'000'000, false};
  // /dev/null is a device and not a directory, so no folder can be made beneath it and the write
  // fails whatever rights the test runs with.
  CommandRig r(AppRig::at_home("/dev/null/owner", c));
  auto answer = r.run("save_cap", {{"gb", 1}, {"hard", true}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_FALSE(answer->error().empty());
  EXPECT_EQ(r.rig.app().config().cap, (Cap{7'000'000'000, false}));
  EXPECT_FALSE(r.rig.app().monitor.stats_refresh);
  // Zero is the value from before any save, so no early reading was scheduled.
  EXPECT_EQ(r.rig.app().monitor.next_stats_at, 0u);
}

// Covers the saved file, the App's config, the returned view and the request to the system, then
// what happens when that request is refused.
TEST(SaveSettings, PersistsTheFourSwitchesAndAppliesKeepAwake) {
  CommandRig r;
  auto answer = r.run("save_settings", {{"updatesEnabled", false}, {"applyAutomatically", true},
                                        {"keepAwake", true}, {"openHidden", false}});
  ASSERT_TRUE(answer && *answer);
  const auto saved = load_config_file(r.rig.paths.config_file);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->updates.enabled);
  EXPECT_TRUE(saved->updates.apply_automatically);
  EXPECT_TRUE(saved->keep_awake);
  EXPECT_FALSE(saved->open_hidden);
  // Comparing whole configs also catches a field that differs between memory and disk but is not
  // one of the four switches.
  EXPECT_EQ(r.rig.app().config(), *saved);
  const auto& settings = (**answer)["settings"];
  EXPECT_EQ(settings["updates_enabled"], false);
  EXPECT_EQ(settings["keep_awake"], true);
  EXPECT_EQ(r.keep_awake_calls, std::vector<bool>{true});
  EXPECT_EQ(r.rig.log_text(), "");

  // A refused keep-awake is logged, not reported.
  r.keep_awake_ok = false;
  answer = r.run("save_settings", {{"updatesEnabled", true}, {"applyAutomatically", true}, {"keepAwake", false},
                                   {"openHidden", true}});
  // The command still succeeds, because the settings were saved; only the request to the system
  // failed.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(r.keep_awake_calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(has_line(r.rig.log_text(), "settings: the system refused the keep-awake request"));
  EXPECT_FALSE(load_config_file(r.rig.paths.config_file)->keep_awake);

  // Refused while it was asked for: the wish is kept, the view shows it does
  // not hold and says why, until a request holds.
  answer = r.run("save_settings", {{"updatesEnabled", true}, {"applyAutomatically", true}, {"keepAwake", true},
                                   {"openHidden", true}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(load_config_file(r.rig.paths.config_file)->keep_awake);
  // The file says true and the view says false: the file keeps what was asked for, the view tells
  // what holds now.
  EXPECT_EQ((**answer)["settings"]["keep_awake"], false);
  EXPECT_EQ((**answer)["settings"]["keep_awake_said"], "the system refused to keep this computer awake");
  // Saving the very same switches again is enough to retry the request and clear the message.
  r.keep_awake_ok = true;
  answer = r.run("save_settings", {{"updatesEnabled", true}, {"applyAutomatically", true}, {"keepAwake", true},
                                   {"openHidden", true}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["settings"]["keep_awake"], true);
  EXPECT_EQ((**answer)["settings"]["keep_awake_said"], "");
}

// Each switch lands in its own field: one switch on at a time.
TEST(SaveSettings, EachArgumentSetsItsOwnSwitch) {
  // The order matters: position i here is compared with position i of the arrays built from the
  // config and the view below.
  const std::array<const char*, 4> keys = {"updatesEnabled", "applyAutomatically", "keepAwake", "openHidden"};
  for (std::size_t on = 0; on < keys.size(); ++on) {
    // A new rig for each round, so that no switch carries over from the one before.
    CommandRig r;
    nlohmann::json args = nlohmann::json::object();
    // Exactly one argument is true per round. With on == 2 only keepAwake is, so a handler that
    // swapped two switches would fail in both their rounds.
    for (std::size_t i = 0; i < keys.size(); ++i) args[keys[i]] = i == on;
    auto answer = r.run("save_settings", args);
    ASSERT_TRUE(answer && *answer) << keys[on];
    const Config& c = r.rig.app().config();
    EXPECT_EQ((std::array<bool, 4>{c.updates.enabled, c.updates.apply_automatically, c.keep_awake, c.open_hidden}),
              (std::array<bool, 4>{on == 0, on == 1, on == 2, on == 3}))
        << keys[on];
    const auto& v = (**answer)["settings"];
    EXPECT_EQ((std::array<bool, 4>{v["updates_enabled"].get<bool>(), v["apply_automatically"].get<bool>(),
                                   v["keep_awake"].get<bool>(), v["open_hidden"].get<bool>()}),
              (std::array<bool, 4>{on == 0, on == 1, on == 2, on == 3}))
        << keys[on];
    // The system is asked once on every save, with false as well as with true.
    EXPECT_EQ(r.keep_awake_calls, std::vector<bool>{on == 2}) << keys[on];
  }
}

// The config must be written before the system is asked. keepAwake is true here, so a request made
// too early would be recorded and fail the last check.
TEST(SaveSettings, AFailedSaveTouchesNeitherConfigNorKeepAwake) {
  CommandRig r(AppRig::at_home("/dev/null/owner"));
  const Config before = r.rig.app().config();
  auto answer = r.run("save_settings", {{"updatesEnabled", false}, {"applyAutomatically", false},
                                        {"keepAwake", true}, {"openHidden", false}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(r.rig.app().config(), before);
  EXPECT_TRUE(r.keep_awake_calls.empty());
}

TEST(StartStopQuit, AskTheSupervisorAndLog) {
  CommandRig r(AppRig::with(fakes::ready_config()));
  auto& sup = r.rig.sup();
  auto answer = r.run("start");
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(sup.want_running);
  // The view already says running before the tick below.
  EXPECT_EQ((**answer)["running"], true);
  (void)sup.tick();
  ASSERT_TRUE(r.rig.host->running[0]);

  // Set by hand to stand for a restart still pending. Stop must clear it, or the server would come
  // back after the user had stopped it.
  sup.restart_after_stop = true;
  answer = r.run("stop");
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE(sup.restart_after_stop);
  EXPECT_FALSE(sup.want_running);
  EXPECT_EQ(r.rig.host->count("terminate instance"), 1);

  // Quit twice: marked once, the stop asked for again, a line each time.
  EXPECT_EQ(r.run("quit"), nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(sup.quitting);
  // Two marks for the second quit: stop_reported must survive, as quitting is set up only once,
  // while restart_after_stop must be cleared, which shows that the stop was asked for again.
  sup.stop_reported = true;
  sup.restart_after_stop = true;
  EXPECT_EQ(r.run("quit"), nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(sup.stop_reported);
  EXPECT_FALSE(sup.restart_after_stop);
  const auto log = r.rig.log_text();
  EXPECT_TRUE(has_line(log, "supervisor: start"));
  EXPECT_TRUE(has_line(log, "supervisor: stop"));
  // The two lines are searched for as one text, so they must follow each other with nothing logged
  // in between.
  EXPECT_NE(log.find("supervisor: quit requested\nsupervisor: quit requested\n"), std::string::npos);
}

TEST(Open, PlacesResolveToFoldersAndAddresses) {
  Config c = fakes::ready_config();
  // The spaces around the name must be trimmed before it becomes part of a host name, as the
  // public address below shows.
  c.name = " mybox ";
  c.port = 9000;
  CommandRig r(AppRig::with(c));
  const auto& p = r.rig.paths;
  struct Case {
    std::string place, opened;
  };
  // Without a stored token "public" is the local address.
  ASSERT_EQ(r.run("open", {{"place", "public"}}), nlohmann::ordered_json(nullptr));
  ASSERT_EQ(r.shell.opened_uris(), (std::vector<std::string>{"http://127.0.0.1:9000"}));
  // With a token stored, "public" changes from the local address to the one built from the name.
  r.rig.store_token();
  const Case cases[] = {
      Case{"logs", p.logs},
      Case{"drop", p.capture},
      Case{"local", "http://127.0.0.1:9000"},
      Case{"public", "https://mybox.tovlane.net"},
      Case{"portal", "https://pass.tovlane.net/claim"},
      Case{"web-settings", "https://mybox.tovlane.net/settings"},
      Case{"steps:r2", "http://127.0.0.1:9000/setup?view=steps&store=r2"},
      Case{"steps:other", "http://127.0.0.1:9000/setup?view=steps&store=other"},
      Case{"setup:r2-account", "https://dash.cloudflare.com/sign-up"},
      Case{"setup:r2-plan", "https://dash.cloudflare.com/?to=/:account/r2/overview"},
      Case{"setup:r2-token", "https://dash.cloudflare.com/profile/api-tokens"},
      Case{"setup:b2-account", "https://www.backblaze.com/sign-up/cloud-storage"},
      Case{"setup:b2-keys", "https://secure.backblaze.com/app_keys.htm"},
  };
  for (const auto& [place, opened] : cases) {
    // Counting before and after shows that each place opens exactly one address, which a look at
    // the last entry alone would not.
    const auto before = r.shell.opened_uris().size();
    EXPECT_EQ(r.run("open", {{"place", place}}), nlohmann::ordered_json(nullptr)) << place;
    const auto uris = r.shell.opened_uris();
    ASSERT_EQ(uris.size(), before + 1) << place;
    EXPECT_EQ(uris.back(), opened) << place;
  }
}

TEST(Open, RefusalsAndOpenerFailures) {
  Config c = fakes::ready_config();
  c.name = "ab";  // too short for a Pass name
  CommandRig r(AppRig::with(c));
  r.rig.store_token();
  ASSERT_EQ(r.run("open", {{"place", "public"}}), nlohmann::ordered_json(nullptr));
  // Even with a token stored, a name that cannot be used makes "public" fall back to the local
  // address.
  EXPECT_EQ(r.shell.opened_uris().back(), "http://127.0.0.1:8470");
  // Places match as a whole and by case. A known prefix is not enough: "steps:" needs a store it
  // knows, and "setup:r2" lacks the page that "setup:r2-token" names.
  for (const char* place : {"steps:local", "setup:r2", "settings", "Logs", "steps:", ""}) {
    EXPECT_EQ(r.run("open", {{"place", place}}), std::unexpected(std::string(place) + " is not somewhere this app opens"))
        << place;
  }
  // Unlike "public", this place has no local address to fall back on, so it is refused, and the
  // "yet" sets it apart from an unknown place.
  EXPECT_EQ(r.run("open", {{"place", "web-settings"}}),
            std::unexpected(std::string("web-settings is not somewhere this app opens yet")));
  EXPECT_EQ(r.shell.opened_uris().size(), 1u);
  r.shell.open_error = "no handler for http";
  // The opener's own text is passed on unchanged as the answer.
  EXPECT_EQ(r.run("open", {{"place", "local"}}), std::unexpected(std::string("no handler for http")));
  EXPECT_EQ(r.rig.log_text(), "");
}

// The opener runs with the App unlocked.
TEST(Open, OpensWithTheLockReleased) {
  struct LockCheckingShell : fakes::FakeShell {
    std::mutex* app_mutex = nullptr;
    // Starts false, so the test also fails if the opener is never reached.
    bool was_free = false;
    std::expected<void, std::string> open_uri(std::string_view uri) override {
      if (app_mutex->try_lock()) {
        was_free = true;
        app_mutex->unlock();
      }
      // Hands over to the fake so that the address is still recorded as usual.
      return FakeShell::open_uri(uri);
    }
  };
  AppRig rig;
  LockCheckingShell shell;
  shell.app_mutex = &rig.shared->mutex;
  // Called directly, so that this shell is used in place of the rig's own.
  ASSERT_TRUE(open_place(*rig.shared, shell, "local"));
  EXPECT_TRUE(shell.was_free);
}

TEST(Windows, ShowAndHideTheSettingsWindow) {
  fakes::FakeShell shell;
  show_main_window(shell);  // no window: nothing
  EXPECT_TRUE(shell.windows.empty());
  // The map holds each window's visibility, so this is a window that exists but is hidden.
  shell.windows["main"] = false;
  show_main_window(shell);
  EXPECT_TRUE(shell.windows["main"]);
  // A second visible window shows that hiding touches "main" alone.
  shell.windows["update"] = true;
  hide_main_window(shell);
  EXPECT_FALSE(shell.windows["main"]);
  EXPECT_TRUE(shell.windows["update"]);
}

}  // namespace
