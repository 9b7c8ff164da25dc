// The storage screen's move and guided set-up in the real shell: the real page
// against the real dispatcher, with the ticker turning on its own thread as in
// the app, the stand-in server (whose buckets are folders) doing the copy
// passes, the quiet-moment probe and the doctor, and the providers' HTTPS
// stand-in answering the set-up; the restore waits for the ticker to stop the
// server. page_move_flows.js presses the page's own
// controls and reports what the page then shows; the test checks that and
// what the application kept. Runs in a virtual display (run_gui_test.sh);
// skips where WebKit cannot show a page or the stand-in cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/blocking_pool.hpp"
#include "fakes/fake_env.hpp"
#include "fakes/provider_stand_in.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "main/ticker.hpp"
#include "posix/spawn.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/webkit_api.hpp"
#include "support/fakes.hpp"
#include "support/gui_pump.hpp"
#include "support/page_assets.hpp"
#include "support/pool_drain.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::pump_until;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string MADE_BUCKET = "tovlane-pg0001";
const std::string B2_KEY_ID = "0005a1b2c3d4e5f";
const std::string B2_KEY = "K005pastedKeyNeverShown";

void write_clip(const fs::path& root, const std::string& key, std::size_t bytes) {
  fs::create_directories((root / key).parent_path());
  std::ofstream(root / key, std::ios::binary) << std::string(bytes, 'c');
}

TEST(PageMoveFlows, AFolderMovesToABucketASetUpBucketIsPickedNextAndTheDatabaseComesBack) {
  if (auto display = GtkShell::open_display(); !display) GTEST_SKIP() << "no display here: " << display.error();
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error();
  fake::ProviderStandIn providers;
  if (!providers.running()) GTEST_SKIP() << providers.why_not();
  providers.seed({{"b2",
                   {{"keys",
                     {{{"keyId", B2_KEY_ID},
                       {"key", B2_KEY},
                       {"accountId", "b2acct"},
                       {"capabilities", {"writeBuckets", "writeKeys", "deleteKeys"}}}}},
                    {"s3ApiUrl", "https://s3.eu-central-003.backblazeb2.test"}}}});
  const fakes::PageWithScript assets(fakes::read_file(TOVLANE_MOVE_FLOWS_JS));
  ASSERT_FALSE(assets.script.empty()) << "no flows script at " << TOVLANE_MOVE_FLOWS_JS;

  // The live store is a folder holding two clips; the stand-in server keeps
  // its buckets as folders beside it.
  const fakes::TempDir live("page-move-live");
  write_clip(live.path, "clips/AB12/source.mp4", 3000);
  write_clip(live.path, "clips/AB12/poster.jpg", 500);
  write_clip(live.path, "clips/CD34/source.mp4", 4000);
  Config config = fakes::ready_config();
  config.storage.dir = live.path;
  fakes::AppRig rig(config);
  const fake::FakeSidecars server(rig.paths.exe_dir);
  for (const std::string& bucket : {std::string("dest"), MADE_BUCKET}) fs::create_directories(server.path("buckets/" + bucket));
  {
    std::lock_guard lock(rig.shared->mutex);
    rig.app().spawner = std::make_unique<PosixSpawner>();
    SetupSettings& settings = rig.app().setup_settings;
    settings.hosts = providers.hosts();
    settings.request_timeout = 3s;
    settings.denied_wait = 300ms;
    settings.bucket_name = [] { return MADE_BUCKET; };
  }
  rig.run_server();

  BlockingPool pool;
  std::optional<CommandContext> ctx;
  std::map<std::string, json> reports;
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, json args, Reply reply) {
    if (name == "report") {
      reports[args.value("flow", "")] = args;
      return reply(nullptr);
    }
    if (name == "flow_data") {
      return reply(nlohmann::ordered_json{{"endpoint", "https://acct.r2.cloudflarestorage.com"},
                                          {"bucket", "dest"},
                                          {"access", "AK-dest"},
                                          {"secret", "SK-dest"},
                                          {"keyId", B2_KEY_ID},
                                          {"key", B2_KEY}});
    }
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  auto shell = std::make_unique<GtkShell>(ShellConfig{}, assets.table, std::move(handlers));
  const fakes::PoolDrain drain(pool);  // the commands still running end before the shell and the App
  ctx.emplace(CommandContext{*rig.shared, *shell, pool, [](bool) { return true; }, "0.9.19"});
  TrayHandles tray;
  {
    // The ticker drives the copy passes, the quiet-moment probe and the
    // restarted server as it does in the app; it stops before the shell goes.
    std::jthread ticking([&](std::stop_token stop) {
      Ticker ticker(*rig.shared, *shell, tray);
      while (!stop.stop_requested() && ticker.turn()) std::this_thread::sleep_for(100ms);
    });
    shell->window_show("main");
    const bool finished = pump_until([&] { return reports.contains("done"); }, 180s);
    ticking.request_stop();
    ticking.join();
    fakes::pump_for(200ms);  // what the ticker posted runs while the tray's handles live
    ASSERT_TRUE(finished) << "the flows did not finish; reported: " << json(reports).dump();
  }
  const auto seen = [&](const char* flow) {
    const auto it = reports.find(flow);
    EXPECT_NE(it, reports.end()) << flow;
    if (it == reports.end()) return json();
    EXPECT_FALSE(it->second.contains("error")) << flow << ": " << it->second.dump();
    return it->second.value("seen", json());
  };

  auto move = seen("move");
  EXPECT_EQ(move["planned"], json::parse(R"({
    "card": "writable", "keys": ["", ""], "clips": "2 clips  ·  0.00 GB",
    "where": "This computer  →  Cloudflare R2", "go": "Copy 2 clips", "hint": "This computer keeps every file.",
    "cell": "ready", "switchLater": true})"))
      << move.dump();
  EXPECT_EQ(move["copied"], json::parse(R"({
    "progress": "2 of 2 clips  ·  0.00 GB", "cell": "copied", "links": "playing from This computer",
    "go": "Switch to Cloudflare R2"})"))
      << move.dump();
  EXPECT_EQ(move["switched"]["name"], "Move");
  EXPECT_EQ(move["switched"]["step"], false);
  EXPECT_EQ(move["switched"]["old"], "2 clips still at This computer · yours to delete there");
  EXPECT_EQ(move["switched"]["cell"], "switched");
  EXPECT_TRUE(move["switched"]["hint"].get<std::string>().starts_with("last move ")) << move.dump();
  EXPECT_EQ(move["switched"]["now"], json::parse(R"(["Cloudflare R2", "dest"])"));
  EXPECT_EQ(move["switched"]["card"], false);
  EXPECT_EQ(move["switched"]["switchPanel"], false);
  EXPECT_EQ(move["switched"]["onNow"], "on now");

  auto setup = seen("setup");
  EXPECT_EQ(setup["routeInCard"], true);
  EXPECT_EQ(setup["fields"], json::parse(R"(["", "", ""])"));
  EXPECT_EQ(setup["state"], "ready");
  EXPECT_EQ(setup["after"], "The key you pasted was deleted.");
  EXPECT_EQ(setup["card"], "writable");
  EXPECT_EQ(setup["bucket"], MADE_BUCKET);

  EXPECT_EQ(seen("restore"), json::parse(R"({"enabled": true, "state": "restored", "run": "running"})"));

  // What the application kept: the clips arrived in the bucket, which is the
  // live store now with the typed keys; the made bucket is the picked card.
  for (const char* key : {"clips/AB12/source.mp4", "clips/AB12/poster.jpg", "clips/CD34/source.mp4"}) {
    EXPECT_TRUE(fs::is_regular_file(server.path("buckets/dest/") + key)) << key;
  }
  std::lock_guard lock(rig.shared->mutex);
  const Config& kept = rig.app().config();
  EXPECT_EQ(kept.storage.provider, "r2");
  EXPECT_EQ(kept.storage.bucket, "dest");
  EXPECT_EQ(kept.last_move.clips, 2u);
  EXPECT_EQ(rig.credentials->get("s3-access").value()->view(), "AK-dest");
  ASSERT_TRUE(rig.app().picked.card);
  EXPECT_EQ(rig.app().picked.card->provider, "b2");
  EXPECT_EQ(rig.app().picked.card->bucket, MADE_BUCKET);
  const std::string log = rig.log_text();
  EXPECT_EQ(log.find(B2_KEY), std::string::npos);
  EXPECT_NE(log.find("restore: restored; starting the server on it\n"), std::string::npos) << log;
}

}  // namespace
