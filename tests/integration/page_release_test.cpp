// The hidden settings window's page in the real shell, against the real
// dispatcher: a page holding the owner's typing, or an outcome written since
// the window was last shown, keeps its web view however long the window stays
// hidden; a page still loading is never torn down; a page holding nothing is
// let go, and the next show, whichever way the owner opens the window, makes
// it again on the screen it was last asked to show, the window appearing only
// once that page has painted it. A small script added to the page types,
// clicks and shows screens on the test's events and reports what the page
// shows. Runs in a virtual display (run_gui_test.sh); skips where WebKit
// cannot show a page.
//
// Every wait here is for something the program does; the limits only guard
// against a hang, so a machine kept busy by other builds fails nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "main/handlers.hpp"
#include "main/windows.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/webkit_api.hpp"
#include "support/gui_pump.hpp"
#include "support/page_assets.hpp"
#include "support/ui_scenes.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::pump_for;
using fakes::pump_until;

namespace {

// How long anything the page or the shell does may take before the test
// calls it a hang.
constexpr auto HANG = 60s;

// "test:act" {screen, field, text, click}: shows the screen, types the text
// into the field (an empty text puts back what the page painted there) and
// clicks the control named; "test:look": reports what the page shows;
// "test:frames": reports once two frames more have been painted. Every
// page reports "painted" once the state's first answer is on the screen,
// "screen" whenever another screen shows, and "visibility" whenever the
// window is shown or hidden.
constexpr const char* DRIVER = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const $ = (id) => document.getElementById(id);
  const original = new Map();
  const shown = () => {
    const screen = document.querySelector(".screen:not([hidden])");
    return screen ? screen.id : "";
  };
  const look = () => ({
    screen: shown(),
    guild: $("guild").value,
    chip: $("chip").textContent,
    account: $("account-state").textContent,
    visibility: document.visibilityState,
  });
  const report = (what) => T.invoke("report", Object.assign({ what }, look()));
  document.addEventListener("visibilitychange", () => report("visibility"));
  document.addEventListener("DOMContentLoaded", () => {
    T.listen("test:act", (e) => {
      const { screen, field, text, click } = e.payload;
      document.querySelector(`.tab[data-screen="${screen}"]`).click();
      if (field) {
        if (!original.has(field)) original.set(field, $(field).value);
        $(field).value = text || original.get(field);
      }
      if (click) $(click).click();
      report("acted");
    });
    T.listen("test:look", () => report("look"));
    T.listen("test:frames", () => requestAnimationFrame(() => requestAnimationFrame(() => report("frames"))));
    const watch = new MutationObserver(() => {
      if ($("chip").textContent === "starting") return;
      watch.disconnect();
      report("painted");
    });
    watch.observe($("chip"), { childList: true, characterData: true, subtree: true });
    let last = shown();
    new MutationObserver(() => {
      if (shown() === last) return;
      last = shown();
      report("screen");
    }).observe(document.querySelector("main"), { subtree: true, attributes: true, attributeFilter: ["hidden"] });
  });
})();
)JS";

struct Report {
  nlohmann::json data = nlohmann::json::object();
  bool window_visible = false;  // when the report came
};

// The real shell showing the settings page (with `script` added) over a
// running application, the real dispatcher answering it.
class PageRig {
 public:
  explicit PageRig(ShellConfig config, const char* script = DRIVER) : assets_(script), rig_(scenes::running()) {
    ShellHandlers handlers;
    handlers.command = [this](std::string label, std::string name, nlohmann::json args, Reply reply) {
      if (name == "report") {
        reports.push_back({args, shell->window_visible("main")});
        return reply(nullptr);
      }
      if (name == "ui_state" && refuse_state) return reply(std::unexpected(std::string("not now")));
      // No server program stands beside the scene: a read of the accounts gets the view.
      if (name == "list_accounts") name = "ui_state";
      handle_command(*ctx_, std::move(label), std::move(name), std::move(args), std::move(reply));
    };
    shell = std::make_unique<GtkShell>(config, assets_.table, std::move(handlers));
    ctx_.emplace(CommandContext{*rig_->shared, *shell, pool_, [](bool) { return true; }, "0.9.19"});
  }
  ~PageRig() {
    shell.reset();
    pump_for(50ms);
  }
  PageRig(const PageRig&) = delete;
  PageRig& operator=(const PageRig&) = delete;

  bool has_script() const { return assets_.has_script(); }
  SharedApp& shared() { return *rig_->shared; }

  long count(std::string_view what) const {
    return std::ranges::count_if(reports, [&](const Report& r) { return r.data.value("what", "") == what; });
  }
  Report last(std::string_view what) const {
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->data.value("what", "") == what) return *it;
    return Report{};
  }
  // Held until the page listens, so a page still starting hears it too.
  bool act(nlohmann::json what) {
    const auto before = count("acted");
    shell->emit_until_heard("test:act", what);
    return pump_until([&] { return count("acted") > before; }, HANG);
  }
  bool act(const char* screen, const char* text) {
    return act({{"screen", screen}, {"field", "guild"}, {"text", text}});
  }
  nlohmann::json look() {
    const auto before = count("look");
    shell->emit_until_heard("test:look", nullptr);
    EXPECT_TRUE(pump_until([&] { return count("look") > before; }, HANG)) << "the page did not answer";
    return last("look").data;
  }
  // Waits until two more frames of the shown page have been painted.
  bool frames_painted() {
    const auto before = count("frames");
    shell->emit_until_heard("test:frames", nullptr);
    return pump_until([&] { return count("frames") > before; }, HANG);
  }
  bool painted(long times) {
    return pump_until([&] { return count("painted") >= times; }, HANG);
  }
  bool page_gone() {
    return pump_until([&] { return !shell->window_has_page("main"); }, HANG);
  }
  // Waits until the page has seen its window shown or hidden (every report
  // says how the page sees it).
  bool seen_as(std::string_view visibility) {
    return pump_until(
        [&] { return !reports.empty() && reports.back().data.value("visibility", "") == visibility; }, HANG);
  }

  std::vector<Report> reports;
  std::unique_ptr<GtkShell> shell;
  bool refuse_state = false;  // the state is refused, so a page made now never paints

 private:
  const fakes::PageWithScript assets_;
  std::unique_ptr<fakes::AppRig> rig_;
  BlockingPool pool_;
  std::optional<CommandContext> ctx_;
};

ShellConfig releasing_after(int ms) {
  ShellConfig config;
  config.main_window.release_hidden_after_ms = ms;
  // However long a loaded machine takes to make the page again, the window
  // must wait for its paint, not for the fallback.
  config.main_window.reveal_within_ms = 120000;
  return config;
}

#define NEED_A_PAGE()                                                                     \
  if (auto display = GtkShell::open_display(); !display)                                  \
    GTEST_SKIP() << "no display here: " << display.error();                               \
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error()

TEST(PageRelease, AHiddenPageIsKeptWhileItHoldsTypingAndMadeAgainOnItsScreenOnceClean) {
  NEED_A_PAGE();
  PageRig r(releasing_after(500));
  ASSERT_TRUE(r.has_script());

  r.shell->window_show("main");
  ASSERT_TRUE(r.painted(1)) << "the page never painted";

  // Typed text: hidden for several intervals, the page stays with its text.
  const std::string typed = "999999999999999999";
  ASSERT_TRUE(r.act("discord", typed.c_str()));
  r.shell->window_hide("main");
  pump_for(2500ms);
  EXPECT_TRUE(r.shell->window_has_page("main")) << "a page holding typed text was let go";
  r.shell->window_show("main");
  EXPECT_TRUE(r.shell->window_visible("main"));
  const auto kept = r.look();
  EXPECT_EQ(kept.value("guild", ""), typed);
  EXPECT_EQ(kept.value("screen", ""), "screen-discord");

  // The text typed back to what the page painted: nothing is held, so the
  // page goes once the window has been hidden for an interval.
  ASSERT_TRUE(r.act("settings", ""));
  r.shell->window_hide("main");
  EXPECT_TRUE(r.page_gone()) << "a clean hidden page was kept";

  // Shown again: the window waits for the page made again to paint, on the
  // screen it showed.
  r.shell->window_show("main");
  EXPECT_FALSE(r.shell->window_visible("main")) << "the window appeared before its page was made";
  EXPECT_TRUE(r.shell->window_has_page("main"));
  ASSERT_TRUE(r.painted(2)) << "the page made again never painted";
  EXPECT_FALSE(r.last("painted").window_visible) << "the window appeared before its page painted";
  EXPECT_TRUE(pump_until([&] { return r.shell->window_visible("main"); }, HANG)) << "the window never appeared";
  const auto again = r.look();
  EXPECT_EQ(again.value("screen", ""), "screen-settings");
  EXPECT_NE(again.value("chip", ""), "starting");
  EXPECT_EQ(again.value("guild", ""), "223456789012345678");

  // Hidden again before it appeared, the window stays hidden, and the page
  // made for it goes in time like any hidden window's.
  r.shell->window_hide("main");
  ASSERT_TRUE(r.page_gone());
  r.shell->window_show("main");
  r.shell->window_hide("main");
  pump_for(1500ms);
  EXPECT_FALSE(r.shell->window_visible("main")) << "a window hidden before it appeared was shown";
  EXPECT_TRUE(r.page_gone()) << "its page was kept";
}

// Every way the owner opens the window after its page was let go: the window
// appears once the page made again has painted the screen it was last asked
// to show (the tray's Settings item and Check for updates ask for the Settings
// screen; the others bring back the screen the window last showed), never
// before, and without waiting for the fallback.
TEST(PageRelease, OpenedAnyWayAfterTheReleaseTheWindowShowsOnceThePageHasPaintedTheScreenAsked) {
  NEED_A_PAGE();
  PageRig r(releasing_after(300));
  r.shell->window_show("main");
  ASSERT_TRUE(r.painted(1)) << "the page never painted";

  struct Way {
    const char* name;
    std::function<void()> open;
    const char* screen;
  };
  GtkShell& shell = *r.shell;
  const std::vector<Way> ways{
      {"the tray's left click", [&] { on_tray_activate(shell); }, "screen-discord"},
      {"the tray's Settings item", [&] { on_tray_menu(r.shared(), shell, "settings"); }, "screen-settings"},
      {"Check for updates", [&] { on_tray_menu(r.shared(), shell, "update"); }, "screen-settings"},
      // What the running instance does when a second launch asks for the window.
      {"a second launch", [&] { (void)shell.post_main([&] { show_main_window(shell); }); }, "screen-discord"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(r.act("discord", ""));
    r.shell->window_hide("main");
    ASSERT_TRUE(r.page_gone()) << "the clean page was kept";
    const auto painted = r.count("painted");
    const auto first_report = r.reports.size();
    way.open();
    EXPECT_TRUE(pump_until([&] { return r.shell->window_visible("main"); }, HANG))
        << "the window waited for the fallback";
    EXPECT_EQ(r.count("painted"), painted + 1) << "the window appeared before the page made again painted";
    // The page showed the screen asked for before its window appeared.
    bool screen_before = false;
    for (std::size_t i = first_report; i < r.reports.size(); ++i) {
      const Report& report = r.reports[i];
      if (report.data.value("screen", "") == way.screen && report.data.value("chip", "") != "starting")
        screen_before = screen_before || !report.window_visible;
    }
    EXPECT_TRUE(screen_before) << "the window appeared before the page painted " << way.screen;
    EXPECT_EQ(r.look().value("screen", ""), way.screen);
  }
}

// A page made again that never paints (its state is refused) does not keep
// its window away: the window appears once the fallback has passed, and the
// shell says why on stderr.
TEST(PageRelease, AWindowWhosePageNeverPaintsAppearsAfterTheFallback) {
  NEED_A_PAGE();
  ShellConfig config = releasing_after(300);
  config.main_window.reveal_within_ms = 1500;
  PageRig r(config);
  r.shell->window_show("main");
  ASSERT_TRUE(r.painted(1)) << "the page never painted";
  r.shell->window_hide("main");
  ASSERT_TRUE(r.page_gone());
  r.refuse_state = true;
  testing::internal::CaptureStderr();
  r.shell->window_show("main");
  const bool shown = pump_until([&] { return r.shell->window_visible("main"); }, HANG);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown) << "the window never appeared";
  EXPECT_EQ(r.count("painted"), 1);
  EXPECT_NE(said.find("tovlane shell: window \"main\" shown before its page painted"), std::string::npos) << said;
}

// The page hides while it still loads (held up here by a script that keeps the
// page busy), under a release interval far shorter than the load: it is not
// torn down under WebKit's feet, and it goes once it has loaded.
TEST(PageRelease, AHiddenPageStillLoadingWhenItsReleaseFallsDueIsNotTornDown) {
  NEED_A_PAGE();
  constexpr const char* SLOW = R"JS("use strict";
window.__TOVLANE__.invoke("report", { what: "loading" });
for (const end = Date.now() + 3000; Date.now() < end;) {}
window.addEventListener("load", () => window.__TOVLANE__.invoke("report", { what: "loaded" }));
)JS";
  PageRig r(releasing_after(100), SLOW);
  r.shell->window_show("main");
  r.shell->window_hide("main");
  bool torn = false;
  ASSERT_TRUE(pump_until(
      [&] {
        torn = torn || !r.shell->window_has_page("main");
        return torn || r.count("loaded") > 0;
      },
      HANG))
      << "the page never loaded";
  EXPECT_FALSE(torn) << "the page was torn down while it loaded";
  EXPECT_EQ(r.count("loading"), 1);
  EXPECT_TRUE(r.page_gone()) << "the loaded clean page was kept";
}

// An outcome written while the window is hidden (here "done" of Read the
// accounts) keeps the page until the owner has had the window before them.
// Typed text keeps the page until then; it is typed back as the outcome is
// written, so the outcome alone holds it.
TEST(PageRelease, AnOutcomeWrittenSinceTheWindowWasLastShownKeepsThePageUntilItShowsAgain) {
  NEED_A_PAGE();
  PageRig r(releasing_after(300));
  r.shell->window_show("main");
  ASSERT_TRUE(r.painted(1)) << "the page never painted";
  ASSERT_TRUE(r.act("discord", "999999999999999999"));
  r.shell->window_hide("main");
  ASSERT_TRUE(r.seen_as("hidden")) << "the page never learnt that its window hid";
  ASSERT_TRUE(r.act({{"screen", "discord"}, {"field", "guild"}, {"text", ""}, {"click", "refresh-accounts"}}));
  pump_for(2000ms);
  EXPECT_TRUE(r.shell->window_has_page("main")) << "a page with an outcome not yet seen was let go";

  r.shell->window_show("main");
  ASSERT_TRUE(r.seen_as("visible")) << "the page never learnt that its window showed";
  r.shell->window_hide("main");
  EXPECT_TRUE(r.page_gone()) << "a page whose outcome was seen was kept";
}

// An outcome written and painted while the window shows (here "done" of Read
// the accounts, pressed in the shown window) has been before the owner: once
// the window hides, the page goes like a clean one.
TEST(PageRelease, AnOutcomePaintedInTheShownWindowHoldsNothingOnceItHides) {
  NEED_A_PAGE();
  PageRig r(releasing_after(300));
  r.shell->window_show("main");
  ASSERT_TRUE(r.painted(1)) << "the page never painted";
  ASSERT_TRUE(r.act({{"screen", "discord"}, {"click", "refresh-accounts"}}));
  ASSERT_TRUE(pump_until([&] { return r.look().value("account", "") == "done"; }, HANG))
      << "Read the accounts never answered";
  ASSERT_TRUE(r.frames_painted()) << "the shown page painted no frame";
  r.shell->window_hide("main");
  EXPECT_TRUE(r.page_gone()) << "a page whose outcome the owner had before them was kept";
}

}  // namespace
