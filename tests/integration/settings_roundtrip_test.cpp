// A page in the real shell talks to the real dispatcher: it saves a cap,
// reads ui_state and sees the new cap; the same call from another window is
// refused. Runs in a virtual display (run_gui_test.sh); skips where WebKit
// cannot show a page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "base/blocking_pool.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/webkit_api.hpp"
#include "support/fakes.hpp"
#include "support/gui_pump.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::bytes_of;
using fakes::pump_until;

namespace {

// The page holds no code of its own: cap.js comes as a second asset, so whatever the page does
// stands in SCRIPT alone.
constexpr std::string_view PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="cap.js"></script></head><body></body></html>
)";

// Both outcomes end in a "report" call. A refused save_cap throws before ui_state is asked for,
// and the catch reports { error }, so the test learns of a refusal at once and does not wait out
// its 30 s limit.
constexpr std::string_view SCRIPT = R"JS("use strict";
(async () => {
  const T = window.__TOVLANE__;
  const report = (data) => T.invoke("report", data);
  try {
    await T.invoke("save_cap", { gb: 2.5, hard: true });
    const state = await T.invoke("ui_state", {});
    await report({ cap: state.storage.cap.bytes, hard: state.storage.cap.hard, saved: state.storage.cap.saved,
                   first_key: Object.keys(state)[0] });
  } catch (e) {
    await report({ error: String(e) });
  }
})();
)JS";


const Asset ASSETS[] = {
    {"/index.html", "text/html", bytes_of(PAGE)},
    {"/cap.js", "text/javascript", bytes_of(SCRIPT)},
    {"/update.html", "text/html", bytes_of(PAGE)},
};


TEST(SettingsRoundTrip, APageSavesTheCapAndSeesItInTheState) {
  if (auto display = GtkShell::open_display(); !display) GTEST_SKIP() << "no display here: " << display.error();
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error();

  fakes::AppRig rig(fakes::ready_config());
  rig.run_server();
  BlockingPool pool;
  // The context needs the shell and the shell needs the handlers, so the handler captures this
  // still empty optional by reference. It must be filled before window_show loads the page, whose
  // first call dereferences it.
  std::optional<CommandContext> ctx;
  std::vector<std::pair<std::string, nlohmann::json>> reports;
  std::unique_ptr<GtkShell> shell;
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, nlohmann::json args, Reply reply) {
    // "report" is the test's own channel and stops here. Other commands go on to the real
    // dispatcher with the window's label, on which the refusal further down depends.
    if (name == "report") {
      reports.emplace_back(label, args);
      return reply(nullptr);
    }
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  shell = std::make_unique<GtkShell>(ShellConfig{}, ASSETS, std::move(handlers));
  ctx.emplace(CommandContext{*rig.shared, *shell, pool, [](bool) { return true; }, "0.9.19"});

  shell->window_show("main");
  ASSERT_TRUE(pump_until([&] { return !reports.empty(); }, 30s)) << "the page never reported";
  // These are references into reports, so they must not be used after the clear() further down.
  const auto& [label, seen] = reports.front();
  EXPECT_EQ(label, "main");
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  // A gigabyte is counted in decimal here: 2.5 × 1,000,000,000 = 2,500,000,000 bytes.
  EXPECT_EQ(seen["cap"], 2500000000u);
  EXPECT_EQ(seen["hard"], true);
  EXPECT_EQ(seen["saved"], true);
  EXPECT_EQ(seen["first_key"], "name");  // the view's keys arrive in their order
  {
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_EQ(rig.app().config().cap.bytes, 2500000000u);
    EXPECT_TRUE(rig.app().config().cap.hard);
  }

  // The same page in another window is refused.
  reports.clear();
  // update.html serves the same bytes as index.html, so the same save_cap call is made and just
  // the window's label differs.
  ASSERT_TRUE(shell->window_open("update", "update.html", "Tovlane", 400, 300));
  ASSERT_TRUE(pump_until([&] { return !reports.empty(); }, 30s));
  EXPECT_EQ(reports.front().first, "update");
  EXPECT_EQ(reports.front().second.value("error", ""), "not allowed");
}

}  // namespace
