// The application's own account listing, started by the ticker: one thread at
// a time while the server is up and no account was seen, a retry 30 s after a
// failure, no new attempt after a success until the server went down and came
// back; and the whole first-account flow over the real process host with the
// stand-in server.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_admin.hpp"
#include "fakes/fake_env.hpp"
#include "main/ticker.hpp"
#include "posix/host.hpp"
#include "posix/spawn.hpp"
#include "posix/system_clock.hpp"
#include "posix/system_probe.hpp"
#include "support/command_rig.hpp"
#include "support/eventually.hpp"
#include "support/free_ports.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::AppRig;
using nlohmann::json;

namespace {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 60s) {
  return tovlane::fakes::eventually(condition, limit, 10ms);
}

int listings(const fake::FakeSidecars& fakes) {
  int n = 0;
  for (const auto& call : fakes.calls()) n += call["argv"].size() == 3 && call["argv"][2] == "users";
  return n;
}

void seed_ann(const fake::FakeSidecars& fakes) {
  std::ofstream(fakes.path(fake_admin::STATE_FILE))
      << json({{"accounts", {{{"id", 1}, {"name", "ann"}, {"clips", 0}, {"created", "x"}}}}}).dump();
}

class Listing : public ::testing::Test {
 protected:
  Listing() {
    for (const char* tool : {"ffmpeg", "ffprobe"}) std::ofstream(fakes.path(tool)) << "";
    auto o = AppRig::with(fakes::ready_config());
    o.exe_dir = fakes.dir();
    rig = std::make_unique<AppRig>(std::move(o));
    rig->run_server();
    ticker = std::make_unique<Ticker>(*rig->shared, shell, tray);
  }
  // Turns until no listing is under way: one that was started has answered
  // and a turn has taken its answer in, however long the listing took. A
  // listing a turn starts shows at once, so a count read after this is final.
  void settle() {
    ASSERT_TRUE(ticker->turn());
    ASSERT_TRUE(eventually([&] { return ticker->turn() && !ticker->listing_under_way(); }));
  }
  void time_passes(std::chrono::milliseconds ms) {
    std::lock_guard lock(rig->shared->mutex);
    rig->app().started -= ms;
  }

  fake::FakeSidecars fakes;
  std::unique_ptr<AppRig> rig;
  fakes::FakeShell shell;
  TrayHandles tray;
  std::unique_ptr<Ticker> ticker;
};

TEST_F(Listing, StartsWhileTheServerIsUpAndTakesTheListIn) {
  seed_ann(fakes);
  {
    // Not ready: no listing.
    std::lock_guard lock(rig->shared->mutex);
    Config c = rig->app().config();
    c.storage.dir.clear();
    ASSERT_TRUE(rig->app().save_config(c));
  }
  ASSERT_TRUE(ticker->turn());
  settle();
  EXPECT_EQ(listings(fakes), 0);
  {
    std::lock_guard lock(rig->shared->mutex);
    ASSERT_TRUE(rig->app().save_config(fakes::ready_config()));
  }
  ASSERT_TRUE(ticker->turn());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig->shared->mutex);
    return !rig->app().accounts.empty();
  }));
  settle();
  EXPECT_EQ(listings(fakes), 1);
  EXPECT_EQ(rig->app().accounts, std::vector<std::string>{"ann"});
  EXPECT_TRUE(rig->app().config().accounts_seen);
  std::lock_guard lock(shell.mutex);
  EXPECT_FALSE(shell.events.empty());
}

TEST_F(Listing, AFailureIsRetriedThirtySecondsLater) {
  fakes.set_scenario({{"admin", {{"users", {{"stderr", {"error: database is starting"}}, {"exit_code", 1}}}}}});
  ASSERT_TRUE(ticker->turn());
  // The thread logs its failure just before it answers; on a busy machine that may take a while.
  const std::string failed = "account: the app's own listing failed: error: database is starting\n";
  ASSERT_TRUE(eventually([&] { return rig->log_text().find(failed) != std::string::npos; }));
  settle();  // the ticker notices the answer and sets the retry
  EXPECT_EQ(listings(fakes), 1);
  time_passes(29s);
  settle();
  EXPECT_EQ(listings(fakes), 1);
  time_passes(2s);
  EXPECT_TRUE(eventually([&] { return ticker->turn() && listings(fakes) == 2; }));
  EXPECT_EQ(listings(fakes), 2);
}

TEST_F(Listing, AfterASuccessOnlyAServerThatCameBackIsAskedAgain) {
  ASSERT_TRUE(ticker->turn());  // the server has no account yet: an empty list
  settle();
  time_passes(60s);
  settle();
  EXPECT_EQ(listings(fakes), 1);
  {
    std::lock_guard lock(rig->shared->mutex);
    rig->sup().restart_after_stop = false;
    rig->sup().stop();  // stopped by the owner: status 7
  }
  rig->host->running[0] = false;
  settle();
  rig->run_server();
  settle();
  EXPECT_EQ(listings(fakes), 2);
}

TEST_F(Listing, AHungListingHoldsUpNoTurn) {
  fakes.set_scenario({{"admin", {{"users", {{"run", "hang"}, {"max_ms", 120000}}}}}});
  ASSERT_TRUE(ticker->turn());
  ASSERT_TRUE(eventually([&] { return listings(fakes) == 1; }));
  pid_t hung = 0;
  for (const auto& call : fakes.calls()) hung = call["pid"].get<pid_t>();
  ASSERT_GT(hung, 0);
  // Turns go on while the listing still hangs (it would for two minutes).
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ticker->turn());
  EXPECT_EQ(::kill(hung, 0), 0) << "a turn waited for the listing";
  EXPECT_EQ(listings(fakes), 1);  // one at a time
  ::kill(hung, SIGKILL);
}

// The first account over the real process host: added by the owner while the
// server's listing still fails, then picked up by the app's own listing, which
// settles the drop-folder owner and restarts the server with who may register.
TEST(FirstAccountFlow, TheListingTakesOverAndTheServerFollows) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  fake::FakeSidecars fakes;
  for (const char* tool : {"ffmpeg", "ffprobe"}) std::ofstream(fakes.path(tool)) << "";
  fakes.set_scenario(
      {{"admin",
        {{"users", json::array({{{"stderr", {"error: database is starting"}}, {"exit_code", 1}},
                                {{"stderr", {"error: database is starting"}}, {"exit_code", 1}},
                                json::object()})},
         {"users create", json::object()}}}});

  const std::string home = fakes.dir() + "/home";
  auto paths = AppPaths::derive(home, fakes.dir());
  for (const auto* dir : {&paths.data, &paths.scratch, &paths.state, &paths.logs, &paths.capture}) {
    std::filesystem::create_directories(*dir);
  }
  Config config = fakes::ready_config();
  config.storage.dir = home + "/clips";
  config.registration = "open";
  config.drop_watch = true;
  config.port = testports::free_port();
  Platform platform{std::make_unique<PosixHost>(HostGrace{500ms, 500ms, 20ms}), std::make_unique<SystemClock>(),
                    std::make_unique<SystemProbe>(), std::make_unique<Cached>(std::make_unique<MemoryKeyring>()),
                    std::make_unique<PushedTheme>(std::make_shared<std::atomic<std::uint8_t>>(0))};
  Supervisor supervisor(config, paths, HardwareInfo{}, std::move(platform));
  auto log = LogFile::open(paths.logs);
  ASSERT_TRUE(log);
  SharedApp shared(App(std::move(supervisor), std::move(*log), HardwareInfo{}, nullptr,
                       std::make_shared<std::atomic<std::uint8_t>>(0), false, GpuState{}));
  fakes::FakeShell shell;
  TrayHandles tray;
  Ticker ticker(shared, shell, tray);
  BlockingPool pool;
  CommandContext ctx{.shared = shared, .shell = shell, .pool = pool, .set_keep_awake = {}, .app_version = "0"};

  std::atomic<bool> done{false};
  {
    std::lock_guard lock(shared.mutex);
    shared.app.supervisor.start();
  }
  std::thread turns([&] {
    while (!done && ticker.turn()) std::this_thread::sleep_for(50ms);
  });
  // However the test ends (a failed assertion returns early), the ticker's
  // thread stops before the ticker and the App it turns are gone.
  struct StopTurns {
    SharedApp& shared;
    std::thread& turns;
    ~StopTurns() {
      if (!turns.joinable()) return;
      {
        std::lock_guard lock(shared.mutex);
        shared.app.request_quit();
      }
      turns.join();
    }
  } stop_turns{shared, turns};
  const auto serves = [&] {
    std::vector<json> out;
    for (const auto& call : fakes.calls())
      if (call["mode"] == "serve") out.push_back(call["env"]);
    return out;
  };

  // Up, and asked once: the server cannot list yet.
  ASSERT_TRUE(eventually([&] { return listings(fakes) == 1 && serves().size() == 1; }));
  EXPECT_EQ(serves()[0]["REGISTRATION"], "closed");
  EXPECT_FALSE(serves()[0].contains("DROP_FOLDER_OWNER"));

  // The owner adds the first account; the list read after it fails too.
  std::promise<Answer> added;
  auto answer = added.get_future();
  ASSERT_TRUE(main_only(ctx, "main", "add_account", {{"name", "ann"}, {"password", "pw"}},
                        [&added](Answer a) { added.set_value(std::move(a)); }));
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const auto view = answer.get();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["discord"]["accounts"], nlohmann::ordered_json::array());

  // Half a minute later (as the ticker counts) the app's own listing finds ann.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(shared.mutex);
        shared.app.started -= 31s;
        return serves().size() == 2;
      },
      60s));
  EXPECT_EQ(serves()[1]["REGISTRATION"], "open");
  EXPECT_EQ(serves()[1]["DROP_FOLDER_OWNER"], "ann");
  const auto saved = load_config_file(paths.config_file);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->accounts_seen);
  EXPECT_EQ(saved->drop_folder_owner, "ann");
  const auto text = fakes::read_file(paths.logs + "/" + std::string(LOG_FILE_NAME));
  for (const char* line : {"account: created account ann", "drop folder: owned by ann; the instance restarts to watch it",
                           "account: the first account exists; who may register takes over",
                           "supervisor: starting again on the saved values"}) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(listings(fakes), 3);

  {
    std::lock_guard lock(shared.mutex);
    shared.app.request_quit();
  }
  turns.join();  // the ticker ends once the quit is reported
  done = true;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
