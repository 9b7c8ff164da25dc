// The real settings page in the real shell against the real dispatcher and
// the App over the stand-ins: page_flows.js presses the page's own controls
// screen by screen and reports what the page then shows; the test checks
// that and what the application kept. The page is served as embedded, with
// the flows' script added first in its head. Runs in a virtual display
// (run_gui_test.sh); skips where WebKit cannot show a page.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "blocking_pool.hpp"
#include "dispatcher.hpp"
#include "fakes.hpp"
#include "gtk_shell.hpp"
#include "gui_pump.hpp"
#include "shell_config.hpp"
#include "webkit_api.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::bytes_of;
using fakes::pump_until;

namespace {

// The embedded pages, with the settings page loading the flows first.
struct FlowAssets {
  FlowAssets() : script(fakes::read_file(TOVLANE_FLOWS_JS)) {
    for (const Asset& a : asset_table()) {
      if (a.key != "/index.html") {
        table.push_back(a);
        continue;
      }
      page.assign(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      const auto head = page.find("<head>");
      if (head != std::string::npos) page.insert(head + 6, "\n<script src=\"flows.js\"></script>");
      table.push_back({a.key, a.mime, bytes_of(page)});
    }
    table.push_back({"/flows.js", "text/javascript", bytes_of(script)});
  }
  std::string page, script;
  std::vector<Asset> table;
};

TEST(PageFlows, EachScreenWorksThroughItsOwnControls) {
  if (auto display = GtkShell::open_display(); !display) GTEST_SKIP() << "no display here: " << display.error();
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error();
  const FlowAssets assets;
  ASSERT_FALSE(assets.script.empty()) << "no flows script at " << TOVLANE_FLOWS_JS;
  ASSERT_NE(assets.page.find("flows.js"), std::string::npos);

  fakes::AppRig rig(fakes::ready_config());
  rig.run_server();
  BlockingPool pool;
  std::optional<CommandContext> ctx;
  std::map<std::string, nlohmann::json> reports;
  std::vector<bool> keep_awake_asks;
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, nlohmann::json args, Reply reply) {
    if (name == "report") {
      reports[args.value("flow", "")] = args;
      return reply(nullptr);
    }
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  auto shell = std::make_unique<GtkShell>(ShellConfig{}, assets.table, std::move(handlers));
  ctx.emplace(CommandContext{*rig.shared, *shell, pool,
                             [&](bool on) {
                               keep_awake_asks.push_back(on);
                               return true;
                             },
                             "0.9.19"});

  shell->window_show("main");
  ASSERT_TRUE(pump_until([&] { return reports.contains("done"); }, 120s))
      << "the flows did not finish; reported: " << nlohmann::json(reports).dump();
  const auto seen = [&](const char* flow) {
    const auto it = reports.find(flow);
    EXPECT_NE(it, reports.end()) << flow;
    if (it == reports.end()) return nlohmann::json();
    EXPECT_FALSE(it->second.contains("error")) << flow << ": " << it->second.dump();
    return it->second.value("seen", nlohmann::json());
  };

  EXPECT_EQ(seen("shape")["state"], "not set");

  const auto settings = seen("settings");
  EXPECT_EQ(settings["before"], false);
  EXPECT_EQ(settings["after"], true);
  EXPECT_EQ(keep_awake_asks, std::vector<bool>{true});

  const auto cap = seen("cap");
  EXPECT_EQ(cap["state"], "saved · restarted");
  EXPECT_EQ(cap["field"], "3");
  EXPECT_EQ(cap["hard"], true);

  EXPECT_EQ(seen("server")["seen"], nlohmann::json::parse(R"(["running", "stopped", false, "running", false])"));

  const auto page = seen("page");
  EXPECT_EQ(page["violations"], nlohmann::json::array());
  if (find_asset(asset_table(), "/fonts/spline-sans.woff2") != nullptr) {
    EXPECT_EQ(page["fonts"], nlohmann::json::parse(R"(["Spline Sans", "Spline Sans Mono"])"));
  }

  std::lock_guard lock(rig.shared->mutex);
  const Config& config = rig.app().config();
  EXPECT_TRUE(config.keep_awake);
  EXPECT_EQ(config.cap.bytes, 3'000'000'000u);
  EXPECT_TRUE(config.cap.hard);
}

}  // namespace
