// The hidden settings window's page in the real shell, against the real
// dispatcher: a page holding the owner's typing keeps its web view however
// long the window stays hidden; a page holding nothing is let go, and the
// next show makes it again on the screen the window last showed, the window
// appearing only once that page has painted. A small script added to the
// page types and shows screens on the test's events and reports what the
// page shows. Runs in a virtual display (run_gui_test.sh); skips where WebKit
// cannot show a page.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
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

// "test:act" {screen, field, text}: shows the screen and types the text into
// the field (an empty text puts back what the page painted there);
// "test:look": reports what the page shows. Every page reports "painted"
// with what it shows once the state's first answer is on the screen.
constexpr const char* DRIVER = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const $ = (id) => document.getElementById(id);
  const original = new Map();
  const look = () => {
    const screen = document.querySelector(".screen:not([hidden])");
    return { screen: screen ? screen.id : "", guild: $("guild").value, chip: $("chip").textContent };
  };
  const report = (what) => T.invoke("report", Object.assign({ what }, look()));
  document.addEventListener("DOMContentLoaded", () => {
    T.listen("test:act", (e) => {
      const { screen, field, text } = e.payload;
      document.querySelector(`.tab[data-screen="${screen}"]`).click();
      if (!original.has(field)) original.set(field, $(field).value);
      $(field).value = text || original.get(field);
      report("acted");
    });
    T.listen("test:look", () => report("look"));
    const watch = new MutationObserver(() => {
      if ($("chip").textContent === "starting") return;
      watch.disconnect();
      report("painted");
    });
    watch.observe($("chip"), { childList: true, characterData: true, subtree: true });
  });
})();
)JS";

struct Report {
  nlohmann::json data = nlohmann::json::object();
  bool window_visible = false;  // when the report came
};

TEST(PageRelease, AHiddenPageIsKeptWhileItHoldsTypingAndMadeAgainOnItsScreenOnceClean) {
  if (auto display = GtkShell::open_display(); !display) GTEST_SKIP() << "no display here: " << display.error();
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error();
  const fakes::PageWithScript assets(DRIVER);
  ASSERT_TRUE(assets.has_script());
  auto rig = scenes::running();
  BlockingPool pool;
  std::optional<CommandContext> ctx;
  std::unique_ptr<GtkShell> shell;
  std::vector<Report> reports;
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, nlohmann::json args, Reply reply) {
    if (name == "report") {
      reports.push_back({args, shell->window_visible("main")});
      return reply(nullptr);
    }
    // No server program stands beside the scene: a read of the accounts gets the view.
    if (name == "list_accounts") name = "ui_state";
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  ShellConfig config;
  config.main_window.release_hidden_after_ms = 500;
  // However long a loaded machine takes to make the page again, the window
  // must wait for its paint, not for the fallback.
  config.main_window.reveal_within_ms = 120000;
  shell = std::make_unique<GtkShell>(config, assets.table, std::move(handlers));
  ctx.emplace(CommandContext{*rig->shared, *shell, pool, [](bool) { return true; }, "0.9.19"});
  const auto count = [&](std::string_view what) {
    return std::ranges::count_if(reports, [&](const Report& r) { return r.data.value("what", "") == what; });
  };
  const auto last = [&](std::string_view what) {
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->data.value("what", "") == what) return *it;
    return Report{};
  };
  const auto act = [&](const char* screen, const char* text) {
    const auto before = count("acted");
    shell->emit("test:act", {{"screen", screen}, {"field", "guild"}, {"text", text}});
    return pump_until([&] { return count("acted") > before; }, 20s);
  };
  const auto look = [&] {
    const auto before = count("look");
    shell->emit("test:look", nullptr);
    EXPECT_TRUE(pump_until([&] { return count("look") > before; }, 20s)) << "the page did not answer";
    return last("look").data;
  };

  shell->window_show("main");
  ASSERT_TRUE(pump_until([&] { return count("painted") == 1; }, 60s)) << "the page never painted";
  pump_for(300ms);  // the page's listening calls have their turn

  // Typed text: hidden for several intervals, the page stays with its text.
  const std::string typed = "999999999999999999";
  ASSERT_TRUE(act("discord", typed.c_str()));
  shell->window_hide("main");
  pump_for(2500ms);
  EXPECT_TRUE(shell->window_has_page("main")) << "a page holding typed text was let go";
  shell->window_show("main");
  EXPECT_TRUE(shell->window_visible("main"));
  const auto kept = look();
  EXPECT_EQ(kept.value("guild", ""), typed);
  EXPECT_EQ(kept.value("screen", ""), "screen-discord");

  // The text typed back to what the page painted: nothing is held, so the
  // page goes once the window has been hidden for an interval.
  ASSERT_TRUE(act("settings", ""));
  shell->window_hide("main");
  EXPECT_TRUE(pump_until([&] { return !shell->window_has_page("main"); }, 10s)) << "a clean hidden page was kept";

  // Shown again: the window waits for the page made again to paint, on the
  // screen it showed.
  shell->window_show("main");
  EXPECT_FALSE(shell->window_visible("main")) << "the window appeared before its page was made";
  EXPECT_TRUE(shell->window_has_page("main"));
  ASSERT_TRUE(pump_until([&] { return count("painted") == 2; }, 60s)) << "the page made again never painted";
  EXPECT_FALSE(last("painted").window_visible) << "the window appeared before its page painted";
  EXPECT_TRUE(pump_until([&] { return shell->window_visible("main"); }, 10s)) << "the window never appeared";
  const auto again = look();
  EXPECT_EQ(again.value("screen", ""), "screen-settings");
  EXPECT_NE(again.value("chip", ""), "starting");
  EXPECT_EQ(again.value("guild", ""), "223456789012345678");

  // Hidden again before it appeared, the window stays hidden, and the page
  // made for it goes in time like any hidden window's.
  shell->window_hide("main");
  ASSERT_TRUE(pump_until([&] { return !shell->window_has_page("main"); }, 10s));
  shell->window_show("main");
  shell->window_hide("main");
  pump_for(1500ms);
  EXPECT_FALSE(shell->window_visible("main")) << "a window hidden before it appeared was shown";
  EXPECT_TRUE(pump_until([&] { return !shell->window_has_page("main"); }, 10s)) << "its page was kept";

  shell.reset();
  pump_for(50ms);
}

}  // namespace
