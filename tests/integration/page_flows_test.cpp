// The real settings page in the real shell against the real dispatcher and
// the App over the stand-ins: page_flows.js presses the page's own controls
// screen by screen and reports what the page then shows; the test checks
// that and what the application kept. The page is served as embedded, with
// the flows' script added first in its head. Runs in a virtual display
// (run_gui_test.sh); skips where WebKit cannot show a page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "fakes/fake_admin.hpp"
#include "fakes/fake_env.hpp"
#include "fakes/provider_stand_in.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/webkit_api.hpp"
#include "support/fakes.hpp"
#include "support/gui_pump.hpp"
#include "support/page_assets.hpp"
#include "support/pool_drain.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::pump_until;

namespace {

// Everything the server and the App need is in place before the window opens: stored keys, the
// server's state file, the bucket folders and the providers' hosts. The page's commands then pass
// through one handler, which keeps the script's reports here and hands the rest to the dispatcher.
// Once a report named "done" arrives, the test compares the reports with what the page should
// show, and after that the App's own state, credentials and log.
TEST(PageFlows, EachScreenWorksThroughItsOwnControls) {
  if (auto display = GtkShell::open_display(); !display) GTEST_SKIP() << "no display here: " << display.error();
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error();
  const fakes::PageWithScript assets(fakes::read_file(TOVLANE_FLOWS_JS));
  ASSERT_FALSE(assets.script.empty()) << "no flows script at " << TOVLANE_FLOWS_JS;
  ASSERT_TRUE(assets.has_script());

  // A bucket store on the stand-in server, which keeps its buckets as folders.
  Config config;
  config.storage.provider = "r2";
  config.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  config.storage.bucket = "live";
  fakes::AppRig rig(config);
  const fake::FakeSidecars server(rig.paths.exe_dir);
  // The configuration starts on live and the storage flow ends on live2, so both folders are made
  // up front.
  for (const char* bucket : {"live", "live2"}) std::filesystem::create_directories(server.path("buckets/") + bucket);
  const fakes::TempDir destination("page-flows-dest");
  rig.store("s3-access", "AK-live");
  rig.store("s3-secret", "SK-live");
  // The server's memory: no account yet, two upload tokens already minted for ann.
  const nlohmann::json admin_state = {
      {"accounts", nlohmann::json::array()},
      {"tokens",
       {{{"id", "t1"}, {"account", "ann"}, {"secret", "up_t1secret"}, {"name", "phone"}, {"scopes", "upload"}, {"created", "2026-02-01"}},
        {{"id", "t2"}, {"account", "ann"}, {"secret", "up_t2secret"}, {"name", "desk"}, {"scopes", "upload"}, {"created", "2026-02-02"}}}},
      {"next_id", 10}};
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before run_server() below.
  std::ofstream(server.path(fake_admin::STATE_FILE)) << admin_state.dump();
  // The ids stay strings all the way: 123456789012345678 is above 2^53, so a JavaScript number in
  // the page would round it.
  const std::string owner_id = "123456789012345678";
  const std::string guild = "123456789012345";
  rig.run_server();
  // The guided set-up talks to the providers' stand-in; its bucket is a
  // folder of the stand-in server.
  const std::string made_bucket = "tovlane-flow01";
  std::filesystem::create_directories(server.path("buckets/") + made_bucket);
  fake::ProviderStandIn providers;
  if (providers.running()) {
    providers.seed({{"b2",
                     {{"keys", {{{"keyId", "0051flowkey"}, {"key", "K005flowPasted"}, {"accountId", "flowacct"},
                                 {"capabilities", {"writeBuckets", "writeKeys", "deleteKeys"}}}}},
                      {"s3ApiUrl", "https://s3.flow.backblazeb2.test"}}}});
    rig.app().setup_settings.hosts = providers.hosts();
    rig.app().setup_settings.request_timeout = 5s;
    rig.app().setup_settings.bucket_name = [made_bucket] { return made_bucket; };
  }
  BlockingPool pool;
  // Empty at first because the handler must exist before the shell, while the context needs the
  // shell. The handler dereferences it unchecked, so it has to be filled before window_show() lets
  // the page send commands.
  std::optional<CommandContext> ctx;
  std::map<std::string, nlohmann::json> reports;
  std::vector<bool> keep_awake_asks;
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, nlohmann::json args, Reply reply) {
    // report and flow_data exist for the script alone and never reach the dispatcher. Reports are
    // keyed by flow name, so a second report for one flow replaces the first.
    if (name == "report") {
      reports[args.value("flow", "")] = args;
      return reply(nullptr);
    }
    if (name == "flow_data") {
      return reply(nlohmann::ordered_json{{"folder", destination.path}, {"keyId", " 0051flowkey "}, {"key", "K005flowPasted"},
                                          {"setUp", providers.running()}, {"owner", owner_id}, {"guild", guild}});
    }
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  // Declared after ctx, reports and the pool, which the handler holds by reference, so the shell
  // is destroyed before them.
  auto shell = std::make_unique<GtkShell>(ShellConfig{}, assets.table, std::move(handlers));
  const fakes::PoolDrain drain(pool);  // the commands still running end before the shell and the App
  ctx.emplace(CommandContext{*rig.shared, *shell, pool,
                             [&](bool on) {
                               keep_awake_asks.push_back(on);
                               return true;
                             },
                             "0.9.19"});

  shell->window_show("main");
  // The wait is fatal on timeout, since the checks below all read reports that only a finished run
  // has delivered.
  ASSERT_TRUE(pump_until([&] { return reports.contains("done"); }, 120s))
      << "the flows did not finish; reported: " << nlohmann::json(reports).dump();
  // Looks up one flow's findings and fails by name if the flow is absent or reported an error.
  // These are EXPECTs because a fatal ASSERT cannot be used in a function that returns a value.
  const auto seen = [&](const char* flow) {
    const auto it = reports.find(flow);
    EXPECT_NE(it, reports.end()) << flow;
    if (it == reports.end()) return nlohmann::json::object();
    EXPECT_FALSE(it->second.contains("error")) << flow << ": " << it->second.dump();
    return it->second.value("seen", nlohmann::json::object());
  };

  EXPECT_EQ(seen("shape")["state"], "not set");

  const auto settings = seen("settings");
  EXPECT_EQ(settings["before"], false);
  EXPECT_EQ(settings["after"], true);
  // Comparing the whole list also fails on a repeated request or a false one, not just on a
  // missing true.
  EXPECT_EQ(keep_awake_asks, std::vector<bool>{true});

  const auto cap = seen("cap");
  EXPECT_EQ(cap["state"], "saved · restarted");
  EXPECT_EQ(cap["field"], "3");
  EXPECT_EQ(cap["hard"], true);

  EXPECT_EQ(seen("server")["seen"], nlohmann::json::parse(R"(["running", "stopped", false, "running", false])"));

  const auto storage = seen("storage");
  EXPECT_EQ(storage["verdict"], "reachable");
  EXPECT_EQ(storage["said"], "");
  // The key fields read empty while the state says set, so the typed keys are not left on display.
  EXPECT_EQ(storage["keys"], nlohmann::json::parse(R"(["", ""])"));
  EXPECT_EQ(storage["keysState"], "set");
  EXPECT_EQ(storage["now"], "live2");

  if (providers.running()) {
    const auto setup = seen("setup");
    EXPECT_EQ(setup["state"], "ready");
    EXPECT_EQ(setup["fields"], nlohmann::json::parse(R"(["", ""])"));  // the pasted key leaves the page
    EXPECT_EQ(setup["deletedSaid"], true);
    // One key was seeded, one is made and the pasted one is deleted: 1 + 1 - 1 = 1. The count
    // alone would also fit a set-up that did nothing, so the state and deletedSaid checks above
    // matter too.
    EXPECT_EQ(providers.state()["b2"]["keys"].size(), 1u);  // only the key made for the new bucket is left
  }

  const auto picked = seen("picked");
  EXPECT_EQ(picked["head"], "This computer or a NAS");
  EXPECT_EQ(picked["state"], "writable");
  EXPECT_EQ(picked["number"], true);
  EXPECT_EQ(picked["copy"], true);

  const auto account = seen("account");
  EXPECT_EQ(account["made"], "made");
  EXPECT_EQ(account["firstRows"], false);  // the first-account rows go once it exists
  EXPECT_EQ(account["added"], "made");
  EXPECT_EQ(account["passwords"], nlohmann::json::parse(R"(["", ""])"));
  EXPECT_EQ(account["owner"], nlohmann::json::array({owner_id, "linked"}));

  const auto discord = seen("discord");
  EXPECT_EQ(discord["head"], "set");
  EXPECT_EQ(discord["bound"], "bound");
  EXPECT_EQ(discord["state"], "linked · just me");
  EXPECT_EQ(discord["guild"], guild);

  const auto capture = seen("capture");
  EXPECT_EQ(capture["listed"], nlohmann::json::parse(R"(["t1", "t2"])"));
  // Of ann's two seeded tokens, t2 is gone after the flow and t1 must survive it.
  EXPECT_EQ(capture["left"], nlohmann::json::parse(R"(["t1"])"));
  EXPECT_EQ(capture["sharex"], nlohmann::json::array({true, "Windows only"}));

  const auto token = seen("token");
  EXPECT_EQ(token["said"], "done");
  EXPECT_EQ(token["field"], "");
  // The length is that of the token checked in the credentials below: 4 for "tvp_" plus 30
  // letters.
  EXPECT_EQ(token["state"], "set · 34 characters");

  const auto page = seen("page");
  EXPECT_EQ(page["violations"], nlohmann::json::array());
  // The font check applies only when the asset table holds the font file.
  if (find_asset(asset_table(), "/fonts/spline-sans.woff2") != nullptr) {
    EXPECT_EQ(page["fonts"], nlohmann::json::parse(R"(["Spline Sans", "Spline Sans Mono"])"));
  }

  // Commands may still be running on the pool, so the App is read under its mutex. Being declared
  // after drain, the lock is released first, and a command waiting for the mutex can finish while
  // the pool drains.
  std::lock_guard lock(rig.shared->mutex);
  const Config& kept = rig.app().config();
  EXPECT_TRUE(kept.keep_awake);
  // The field's 3 counts decimal gigabytes, 3 × 10^9 bytes, not 3 × 2^30.
  EXPECT_EQ(kept.cap.bytes, 3'000'000'000u);
  EXPECT_TRUE(kept.cap.hard);
  EXPECT_EQ(kept.storage.bucket, "live2");
  // The typed key has replaced the AK-live stored at the start.
  EXPECT_EQ(rig.credentials->get("s3-access").value()->view(), "AK-typed");
  EXPECT_EQ(rig.app().accounts, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(rig.app().owner_id, owner_id);
  EXPECT_EQ(kept.discord.guild_id, guild);
  EXPECT_EQ(kept.discord.account, "ann");
  EXPECT_TRUE(kept.discord.just_me);
  EXPECT_TRUE(kept.accounts_seen);
  EXPECT_EQ(rig.app().capture_account, "ann");
  EXPECT_EQ(rig.credentials->get("pass-token").value()->view(), "tvp_" + std::string(30, 'T'));
  const std::string log = rig.log_text();
  // The last entry is ten of the token's thirty Ts, so a shortened token in the log is caught as
  // well.
  for (const char* secret : {"pw first secret", "pw second secret", "TTTTTTTTTT"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // The picked card is local while the kept bucket is still live2: picking a card has not switched
  // the live store.
  ASSERT_TRUE(rig.app().picked.card);
  EXPECT_EQ(rig.app().picked.card->provider, "local");
}

}  // namespace
