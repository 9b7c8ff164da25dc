// The storage move in the running application: the dispatcher's commands, the
// ticker turning on its own thread, the real process host and spawner, and the
// stand-in server copying real files between a folder and a bucket of its own.
// The flows folder -> bucket -> folder, and the faults that must leave the old
// live store working with nothing lost.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "fakes/fake_env.hpp"
#include "main/startup.hpp"
#include "main/ticker.hpp"
#include "posix/host.hpp"
#include "posix/spawn.hpp"
#include "posix/system_clock.hpp"
#include "posix/system_probe.hpp"
#include "storage/move.hpp"
#include "support/command_rig.hpp"
#include "support/eventually.hpp"
#include "support/free_ports.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using nlohmann::json;
using Stage = App::MoveStage;
namespace fs = std::filesystem;

namespace {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 60s) {
  return tovlane::fakes::eventually(condition, limit, 20ms);
}

// Every regular file below a folder, by its relative path, with its bytes.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = fakes::read_file(entry.path());
  }
  return out;
}

// Clip files whose bytes differ from one another, so a mixed-up copy shows.
void put_clips(const std::string& root, const std::vector<std::pair<std::string, std::size_t>>& files) {
  int salt = 0;
  for (const auto& [key, bytes] : files) {
    fs::create_directories(fs::path(root + "/" + key).parent_path());
    std::string body(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(salt)) % 251);
    std::ofstream(root + "/" + key, std::ios::binary) << body;
    salt += 7;
  }
}

const std::vector<std::pair<std::string, std::size_t>> CLIPS = {
    {"clips/AB12/master.mp4", 3000}, {"clips/AB12/thumb.jpg", 500}, {"clips/Q9/master.mp4", 1500}};

json bucket_form(const std::string& bucket, const std::string& access, const std::string& secret) {
  return {{"provider", "b2"},  {"endpoint", "https://s3.eu-central-003.backblazeb2.com"},
          {"bucket", bucket},  {"access_key", access},
          {"secret_key", secret}};
}

std::string value_of(CredentialStore& store, std::string_view entry) {
  auto value = store.get(entry);
  if (!value) return "(error)";
  return *value ? std::string((*value)->view()) : "(absent)";
}

class MoveFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* tool : {"ffmpeg", "ffprobe"}) std::ofstream(fakes.path(tool)) << "";
    home = fakes.dir() + "/home";
    clips = home + "/clips";
    paths = AppPaths::derive(home, fakes.dir());
    for (const auto* dir : {&paths.data, &paths.scratch, &paths.state, &paths.logs, &paths.capture}) {
      fs::create_directories(*dir);
    }
    fs::create_directories(bucket("dest"));
  }
  void TearDown() override {
    if (turns.joinable()) {
      {
        std::lock_guard lock(shared->mutex);
        shared->app.request_quit();
      }
      turns.join();
    }
    // What uses the App ends before it: the ticker waits for a listing thread
    // that still locks the App, and the command context points into it.
    ctx.reset();
    ticker.reset();
    shared.reset();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::string bucket(const std::string& name) const { return fakes.path("buckets/" + name); }

  // The app started on this live store, its server running, the ticker turning.
  void start(Config config, std::vector<std::pair<std::string, std::string>> secrets = {}) {
    config.port = testports::free_port();
    auto keys = std::make_unique<MemoryKeyring>();
    keyring = keys.get();
    auto store = std::make_unique<Cached>(std::move(keys));
    for (const auto& [entry, value] : secrets) (void)store->set(entry, Secret(value));
    Platform platform{std::make_unique<PosixHost>(HostGrace{500ms, 500ms, 20ms}), std::make_unique<SystemClock>(),
                      std::make_unique<SystemProbe>(), std::move(store),
                      std::make_unique<PushedTheme>(std::make_shared<std::atomic<std::uint8_t>>(0))};
    ASSERT_TRUE(save_config_file(config, paths.config_file));
    Supervisor supervisor(std::move(config), paths, HardwareInfo{}, std::move(platform));
    auto log = LogFile::open(paths.logs);
    ASSERT_TRUE(log);
    shared = std::make_unique<SharedApp>(App(std::move(supervisor), std::move(*log), HardwareInfo{},
                                             std::make_unique<PosixSpawner>(),
                                             std::make_shared<std::atomic<std::uint8_t>>(0), false, GpuState{}));
    ticker = std::make_unique<Ticker>(*shared, shell, tray);
    ctx = std::make_unique<CommandContext>(
        CommandContext{.shared = *shared, .shell = shell, .pool = pool, .set_keep_awake = {}, .app_version = "0"});
    {
      std::lock_guard lock(shared->mutex);
      shared->app.supervisor.start();
    }
    turns = std::thread([this] {
      while (ticker->turn()) std::this_thread::sleep_for(50ms);
    });
    ASSERT_TRUE(eventually([&] { return serves().size() == 1 && online(); }));
  }
  void start_on_folder() {
    Config config = fakes::ready_config();
    config.storage.dir = clips;
    start(config);
  }

  Answer run(std::string_view name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto reply = promise->get_future();
    if (!main_only(*ctx, "main", name, std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); })) {
      return std::unexpected("not handled");
    }
    if (reply.wait_for(90s) != std::future_status::ready) return std::unexpected("no answer");
    return reply.get();
  }
  void ok(std::string_view name, json args = json::object()) {
    const auto answer = run(name, std::move(args));
    ASSERT_TRUE(answer) << name << ": " << answer.error();
  }

  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(shared->mutex);
    return f(shared->app);
  }
  Stage stage() {
    return locked([](App& app) { return app.move.stage; });
  }
  bool reaches(Stage s, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return stage() == s; }, limit);
  }
  bool online() {
    return locked([](App& app) { return app.supervisor.status().code == StatusCode::Online; });
  }
  // The next quiet-moment probe is due at once.
  void probe_now() {
    locked([](App& app) {
      app.started -= std::chrono::milliseconds(MOVE_PROBE_EVERY_MS);
      return 0;
    });
  }
  std::vector<json> serves() const {
    std::vector<json> out;
    for (const auto& call : fakes.calls())
      if (call["mode"] == "serve") out.push_back(call["env"]);
    return out;
  }
  int copy_passes() const {
    int n = 0;
    for (const auto& call : fakes.calls()) {
      const auto key = call.value("key", "");
      n += key.starts_with("admin storage migrate") && key.find("--dry-run") == std::string::npos;
    }
    return n;
  }
  std::string log() const { return fakes::read_file(paths.logs + "/" + std::string(LOG_FILE_NAME)); }
  bool logged(const std::string& line) const { return log().find(line + "\n") != std::string::npos; }
  std::string secret(std::string_view entry) {
    return locked([&](App& app) { return value_of(*app.supervisor.credentials, entry); });
  }
  Config saved() {
    auto config = load_config_file(paths.config_file);
    EXPECT_TRUE(config);
    return config ? *config : Config{};
  }
  // The copy pass to the picked card, run to its end.
  void copied(const json& form) {
    const auto view = run("check_picked", {{"form", form}});
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ((*view)["storage"]["move"]["stage"], "ready");
    ok("start_move");
    ASSERT_TRUE(reaches(Stage::Copied)) << static_cast<int>(stage()) << "\n" << log();
  }
  // Nothing switched: the old folder is still the live store and every clip is still there.
  void old_folder_still_live(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(saved().storage.dir, clips);
    EXPECT_EQ(saved().storage.provider, "local");
    EXPECT_EQ(locked([](App& app) { return app.config().storage.dir; }), clips);
    EXPECT_EQ(files_below(clips), before);
    EXPECT_FALSE(logged("storage: switched; restarting on s3"));
    EXPECT_EQ(serves().size(), 1u);
    EXPECT_TRUE(online());
  }

  fake::FakeSidecars fakes;
  std::string home;
  std::string clips;
  AppPaths paths;
  MemoryKeyring* keyring = nullptr;
  std::unique_ptr<SharedApp> shared;
  fakes::FakeShell shell;
  TrayHandles tray;
  BlockingPool pool;
  std::unique_ptr<Ticker> ticker;
  std::unique_ptr<CommandContext> ctx;
  std::thread turns;
};

}  // namespace

TEST_F(MoveFlow, FolderToBucketAndBackEveryClipArrives) {
  put_clips(clips, CLIPS);
  // The box is busy at the first probe; the first final pass sees a clip arrive.
  fakes.set_scenario(
      {{"check", true},
       {"admin", {{"jobs", json::array({{{"stdout", {"totals: queued=1 running=0"}}}, json::object()})}}},
       {"migrate", {{"arrive", {{{"after", 1}, {"key", "clips/NEW1/master.mp4"}, {"bytes", 700}, {"run", 2}}}}}}});
  start_on_folder();

  copied(bucket_form("dest", "NEXT-A", "NEXT-S"));
  EXPECT_EQ(files_below(bucket("dest")), files_below(clips));
  ok("switch_store");
  ASSERT_TRUE(eventually([&] {
    return locked([](App& app) { return app.move.wait_text; }) == "one clip is still being made";
  }));
  EXPECT_EQ(stage(), Stage::Waiting);
  EXPECT_EQ(copy_passes(), 1);
  probe_now();
  ASSERT_TRUE(reaches(Stage::Switched)) << static_cast<int>(stage()) << "\n" << log();
  ASSERT_TRUE(eventually([&] { return serves().size() == 2 && online(); }));

  EXPECT_EQ(copy_passes(), 3);  // the copy pass, the final pass, one more for the clip that arrived
  EXPECT_TRUE(logged("storage: move: clips arrived during the final pass; one more pass"));
  EXPECT_TRUE(logged("storage: switched; restarting on s3"));
  EXPECT_TRUE(fs::exists(clips + "/clips/NEW1/master.mp4"));
  EXPECT_EQ(files_below(bucket("dest")), files_below(clips));
  EXPECT_EQ(serves()[1]["S3_BUCKET"], "dest");
  EXPECT_EQ(serves()[1]["S3_ACCESS_KEY"], "NEXT-A");
  Config config = saved();
  EXPECT_EQ(config.storage.provider, "b2");
  EXPECT_EQ(config.storage.bucket, "dest");
  EXPECT_EQ(config.last_move.from, "local");
  EXPECT_EQ(config.last_move.clips, 3u);  // AB12, Q9 and the clip that arrived
  EXPECT_EQ(config.last_move.at.size(), 16u);
  EXPECT_FALSE(config.kept);
  EXPECT_EQ(secret("s3-access"), "NEXT-A");
  EXPECT_EQ(secret("s3-secret"), "NEXT-S");
  EXPECT_EQ(secret("s3-access-next"), "(absent)");
  EXPECT_EQ(secret("s3-secret-next"), "(absent)");
  EXPECT_FALSE(fs::exists(paths.state + "/" + std::string(MOVE_MANIFEST_FILE)));
  EXPECT_FALSE(locked([](App& app) { return app.picked.card.has_value(); }));

  // And back to a folder: the bucket's keys are kept, the live pair goes.
  const std::string back = home + "/back";
  const auto in_bucket = files_below(bucket("dest"));
  copied({{"provider", "local"}, {"folder", back}});
  ok("switch_store");
  ASSERT_TRUE(reaches(Stage::Switched)) << static_cast<int>(stage()) << "\n" << log();
  ASSERT_TRUE(eventually([&] { return serves().size() == 3 && online(); }));
  EXPECT_EQ(files_below(back), in_bucket);
  EXPECT_EQ(files_below(bucket("dest")), in_bucket);
  EXPECT_EQ(serves()[2]["STORAGE_DIR"], back);
  EXPECT_FALSE(serves()[2].contains("S3_BUCKET"));
  config = saved();
  EXPECT_EQ(config.storage.provider, "local");
  EXPECT_EQ(config.storage.dir, back);
  EXPECT_EQ(config.last_move.from, "b2");
  ASSERT_TRUE(config.kept);
  EXPECT_EQ(config.kept->bucket, "dest");
  EXPECT_EQ(secret("s3-access-kept"), "NEXT-A");
  EXPECT_EQ(secret("s3-secret-kept"), "NEXT-S");
  EXPECT_EQ(secret("s3-access"), "(absent)");
  EXPECT_EQ(secret("s3-secret"), "(absent)");
  EXPECT_TRUE(logged("storage: switched; restarting on fs"));
}

TEST_F(MoveFlow, AFailedCopyPassOrFinalPassSwitchesNothing) {
  put_clips(clips, CLIPS);
  const auto before = files_below(clips);
  fakes.set_scenario({{"migrate", {{"fail", {"Q9"}}}}});
  start_on_folder();
  const auto view = run("check_picked", {{"form", bucket_form("dest", "NEXT-A", "NEXT-S")}});
  ASSERT_TRUE(view) << view.error();
  ok("start_move");
  ASSERT_TRUE(reaches(Stage::Incomplete));
  ok("switch_store");  // nothing to switch to from an incomplete copy
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stage(), Stage::Incomplete);
  EXPECT_EQ(copy_passes(), 1);

  // The copy succeeds, then the final pass says it copied everything but exits 1.
  fakes.set_scenario(json::object());
  ok("start_move");
  ASSERT_TRUE(reaches(Stage::Copied));
  fakes.set_scenario({{"migrate", {{"exit_code", 1}}}});
  ok("switch_store");
  ASSERT_TRUE(reaches(Stage::Incomplete));
  EXPECT_EQ(copy_passes(), 3);
  EXPECT_EQ(locked([](App& app) { return app.move.wait_text; }), "the pass ended with exit code 1");
  old_folder_still_live(before);
  EXPECT_EQ(secret("s3-access-next"), "NEXT-A");
  EXPECT_EQ(secret("s3-access"), "(absent)");
}

TEST_F(MoveFlow, ClipsArrivingThroughEveryFinalPassGiveUp) {
  put_clips(clips, CLIPS);
  fakes.set_scenario({{"migrate", {{"arrive", {{{"after", 1}, {"key", "clips/R{run}/master.mp4"}, {"bytes", 40}}}}}}});
  start_on_folder();
  copied(bucket_form("dest", "NEXT-A", "NEXT-S"));
  const auto before = files_below(clips);
  ok("switch_store");
  ASSERT_TRUE(reaches(Stage::Incomplete));
  EXPECT_EQ(copy_passes(), 5);  // the copy pass and four final passes
  EXPECT_EQ(locked([](App& app) { return app.move.wait_text; }), "clips kept arriving during the final pass");
  EXPECT_TRUE(logged("storage: move: not switched: clips kept arriving during the final pass"));
  // Clips arrived at the source meanwhile: the old store holds them all.
  auto now_held = files_below(clips);
  EXPECT_EQ(now_held.size(), before.size() + 4);
  for (const auto& [key, bytes] : before) EXPECT_EQ(now_held[key], bytes) << key;
  EXPECT_EQ(saved().storage.dir, clips);
  EXPECT_EQ(serves().size(), 1u);
}

TEST_F(MoveFlow, StopMidPassAndWhileWaiting) {
  put_clips(clips, CLIPS);
  const auto before = files_below(clips);
  fakes.set_scenario({{"admin", {{"jobs", {{"stdout", {"totals: queued=0 running=2"}}}}}},
                      {"migrate", {{"object_ms", 400}}}});
  start_on_folder();
  const auto view = run("check_picked", {{"form", bucket_form("dest", "NEXT-A", "NEXT-S")}});
  ASSERT_TRUE(view) << view.error();
  ok("start_move");
  const std::string manifest = paths.state + "/" + std::string(MOVE_MANIFEST_FILE);
  ASSERT_TRUE(eventually([&] { return !fakes::read_file(manifest).empty(); }));
  ok("stop_move");
  ASSERT_TRUE(reaches(Stage::Stopped));
  EXPECT_LT(files_below(bucket("dest")).size(), before.size());
  EXPECT_TRUE(logged("storage: move: stop asked for"));

  // Copied in full, then the switch waits on a busy box until it is called off.
  fakes.set_scenario({{"admin", {{"jobs", {{"stdout", {"totals: queued=0 running=2"}}}}}}});
  ok("start_move");
  ASSERT_TRUE(reaches(Stage::Copied));
  ok("switch_store");
  ASSERT_TRUE(eventually([&] {
    return locked([](App& app) { return app.move.wait_text; }) == "2 clips are still being made";
  }));
  ok("stop_move");
  EXPECT_EQ(stage(), Stage::Copied);
  fakes.set_scenario(json::object());  // the box is quiet now: no final pass may start
  probe_now();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stage(), Stage::Copied);
  EXPECT_EQ(copy_passes(), 2);
  old_folder_still_live(before);
}

TEST_F(MoveFlow, ARefusedKeyWriteDuringTheSwitchPutsTheOldKeysBack) {
  put_clips(bucket("live"), CLIPS);
  const auto before = files_below(bucket("live"));
  Config config;
  config.storage.provider = "r2";
  config.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  config.storage.bucket = "live";
  start(config, {{"s3-access", "OLD-A"}, {"s3-secret", "OLD-S"}});
  copied(bucket_form("dest", "NEXT-A", "NEXT-S"));
  keyring->refuse_writes_to("s3-secret", "the keyring is locked");
  ok("switch_store");
  ASSERT_TRUE(reaches(Stage::Incomplete)) << static_cast<int>(stage());
  EXPECT_EQ(locked([](App& app) { return app.move.wait_text; }), "the credential store refused: the keyring is locked");
  EXPECT_EQ(secret("s3-access"), "OLD-A");
  EXPECT_EQ(secret("s3-secret"), "OLD-S");
  EXPECT_EQ(secret("s3-access-next"), "NEXT-A");
  EXPECT_EQ(saved().storage.bucket, "live");
  EXPECT_EQ(files_below(bucket("live")), before);
  EXPECT_EQ(serves().size(), 1u);
  EXPECT_TRUE(online());
}

// The app killed while a copy pass runs: the pass it left going is ended by
// the next start-up's clean-up, the move files go, the live store stays.
TEST_F(MoveFlow, AKilledAppsPassIsEndedAtTheNextStart) {
  put_clips(clips, CLIPS);
  const auto before = files_below(clips);
  fakes.set_scenario({{"migrate", {{"object_ms", 20000}}}});
  Config config = fakes::ready_config();
  config.storage.dir = clips;
  ASSERT_TRUE(save_config_file(config, paths.config_file));
  const std::string note = paths.state + "/" + std::string(MOVE_PASS_NOTE);

  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The app: a copy pass to a bucket card, then nothing until it is killed.
    fakes::AppRig::Options o = fakes::AppRig::with(config);
    o.exe_dir = fakes.dir();
    o.home = home;
    fakes::AppRig rig(std::move(o));
    rig.store("s3-access-next", "NEXT-A");
    rig.store("s3-secret-next", "NEXT-S");
    rig.app().spawner = std::make_unique<PosixSpawner>();
    rig.app().picked.card = fakes::store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "dest");
    if (!start_move(rig.app())) ::_exit(1);
    for (;;) ::pause();
  }
  // However the test ends, neither the forked app nor its pass outlives it.
  // Each id is let go once reaped, so no later process of that id is hit.
  pid_t forked = app;
  pid_t pass = 0;
  struct Ended {
    const pid_t& app;
    const pid_t& pass;
    ~Ended() {
      if (pass > 0) ::kill(pass, SIGKILL);
      if (app > 0 && ::kill(app, SIGKILL) == 0) ::waitpid(app, nullptr, 0);
    }
  } ended_at_last{forked, pass};
  ASSERT_TRUE(eventually([&] {
    // The note is written in place: it counts once it holds the whole line.
    const std::string text = fakes::read_file(note);
    if (text.empty() || text.back() != '\n' || copy_passes() != 1) return false;
    pass = static_cast<pid_t>(std::stol(text));
    return true;
  }));
  std::this_thread::sleep_for(500ms);  // its plan is printed: the pass now works on its first object
  ::kill(app, SIGKILL);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  forked = 0;
  // The pass outlived the app (and is no zombie: it still runs the server program).
  const auto exe = [pass] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pass) + "/exe", ec).string();
  };
  ASSERT_EQ(exe(), fakes.server());

  // The next start's clean-up, as the app runs it before anything else.
  PosixHost host(HostGrace{300ms, 1000ms, 20ms, 300ms});
  Cached keys(std::make_unique<MemoryKeyring>());
  (void)keys.set("s3-access-next", Secret("NEXT-A"));
  EXPECT_EQ(remove_leftovers(host, keys, paths, true),
            "storage: move: ended a copy pass an earlier run left going (pid " + std::to_string(pass) + ")");
  EXPECT_EQ(value_of(keys, "s3-access-next"), "(absent)");
  EXPECT_TRUE(eventually([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return ::kill(pass, 0) != 0;
  }));
  pass = 0;
  for (const auto name : {MOVE_PASS_NOTE, MOVE_MANIFEST_FILE, MOVE_STOP_FILE}) {
    EXPECT_FALSE(fs::exists(paths.state + "/" + std::string(name))) << name;
  }
  EXPECT_EQ(files_below(clips), before);
  EXPECT_EQ(saved().storage.dir, clips);
}

TEST_F(MoveFlow, RestoreRunsWithTheServerDownAndStartsItAgain) {
  put_clips(clips, CLIPS);
  start_on_folder();
  // The stand-in refuses to restore while its "serve" runs: success shows it was down.
  ok("restore_from_store");
  EXPECT_TRUE(logged("restore: stopping the server for the snapshot"));
  EXPECT_TRUE(logged("restore: restored; starting the server on it"));
  ASSERT_TRUE(eventually([&] { return serves().size() == 2 && online(); }));

  fakes.set_scenario({{"admin", {{"restore", {{"stderr", {"restore: no snapshot in the store"}}, {"exit_code", 1}}}}}});
  const auto refused = run("restore_from_store");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "restore: no snapshot in the store");
  EXPECT_TRUE(logged("restore: refused: restore: no snapshot in the store; starting the server again"));
  ASSERT_TRUE(eventually([&] { return serves().size() == 3 && online(); }));

  // Not while a copy pass runs: the server is left alone.
  fakes.set_scenario({{"migrate", {{"object_ms", 2000}}}});
  const auto view = run("check_picked", {{"form", bucket_form("dest", "NEXT-A", "NEXT-S")}});
  ASSERT_TRUE(view) << view.error();
  ok("start_move");
  ASSERT_EQ(stage(), Stage::Copying);
  EXPECT_EQ(run("restore_from_store"), std::unexpected(std::string("not now")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(serves().size(), 3u);
  EXPECT_TRUE(online());
  EXPECT_EQ(files_below(clips).size(), CLIPS.size());
}
