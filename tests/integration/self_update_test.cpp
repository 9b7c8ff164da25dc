// The self-update end to end, with the real application built for this test
// (a test key, the HTTPS stand-in's address and CA): the newer build, packed
// and signed by the release script, is found, downloaded, verified and
// installed at a quiet moment; the same process starts again as the new
// build, which finds the marker and shows its window's phases. Refusals
// leave the running build and its folder as they were.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/config.hpp"
#include "app/desktop_entry.hpp"
#include "app/paths.hpp"
#include "fakes/https_stand_in.hpp"
#include "posix/proc_table.hpp"
#include "posix/spawn.hpp"
#include "supervision/run_once.hpp"
#include "support/eventually.hpp"
#include "support/free_ports.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string OLD_VERSION = TOVLANE_OLD_VERSION;
const std::string NEW_VERSION = TOVLANE_NEW_VERSION;

// The names of `parent`'s children that ended and were never reaped.
std::vector<std::string> unreaped_children(pid_t parent) {
  std::vector<std::string> out;
  for_each_process([&](const ProcStat& p) {
    if (p.ppid == parent && p.state == 'Z') {
      std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      out.push_back(name);
    }
    return true;
  });
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry of a folder with the digest of its bytes ("/" for a folder,
// "-> target" for a link), without the stand-in sidecars' own "fake-*" files
// (their orders, and what they record while they run). Digests, not bytes: a
// difference is then a short, readable list of names rather than a
// comparison of multi-megabyte programs.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  if (sodium_init() < 0) return {};
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    if (rel.starts_with("fake-")) continue;
    // Start-up points the desktop entry at the folder it runs from: compared
    // on its own, not as built.
    if (rel == DESKTOP_ENTRY_NAME) {
      out[rel] = "entry";
      continue;
    }
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      const std::string bytes = slurp(e.path());
      unsigned char digest[32];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
      char hex[2 * sizeof digest + 1];
      sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
      out[rel] = std::to_string(bytes.size()) + " bytes " + hex;
    }
  }
  return out;
}

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit) {
  return tovlane::fakes::eventually(condition, limit, 100ms);
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The builds under test ask this tree's own port; another program on it
    // is a fault to see, not a reason to skip.
    if (server_.port_taken()) FAIL() << server_.why_not();
    if (!server_.running()) GTEST_SKIP() << server_.why_not();
    root_ = fs::temp_directory_path() / ("tovlane-self-update-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    app_ = root_ / "apps" / "Tovlane";
    paths_ = AppPaths::derive(home_.string(), "");
    stage(TOVLANE_OLD_FOLDER, app_);
    stage(TOVLANE_NEW_FOLDER, root_ / "new" / "Tovlane");
    old_tree_ = tree_of(app_);

    fs::create_directories(home_ / "clips");
    Config config;
    config.storage.provider = "local";
    config.storage.dir = (home_ / "clips").string();
    config.port = testports::free_port();  // only the update server's port is built in
    ASSERT_NE(config.port, 0);
    ASSERT_TRUE(save_config_file(config, paths_.config_file).has_value());
    config_bytes_ = slurp(paths_.config_file);
  }

  void TearDown() override {
    // The web engine's helpers share the app's group and may outlive an app
    // that quit, still writing their cache into the home folder: the folder
    // goes once the whole group is gone.
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
      EXPECT_TRUE(proctest::GroupReaper::group_gone(group_));
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // An application folder from the build, with the stand-in sidecars in
  // their places and a quiet server.
  static void stage(const std::string& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
    for (const char* name : {"tovlane-server", "tovlane-pass-edge"}) {
      fs::copy_file(TOVLANE_FAKE_SIDECAR, to / name);
      fs::permissions(to / name, fs::perms::owner_all);
    }
    std::ofstream(to / "cloudflared").close();
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      std::ofstream(to / tool) << "#!/bin/sh\nexit 0\n";
      fs::permissions(to / tool, fs::perms::owner_all);
    }
    std::ofstream(to / "fake-scenario.json")
        << R"({"check": true, "admin": {"jobs": {"stdout": ["totals: queued=0 running=0"]}}})";
  }

  // Packs and signs a folder with the release script; the release's files.
  fs::path pack(const fs::path& folder) {
    const fs::path out = root_ / "release";
    auto packed = run_once("/bin/bash", {TOVLANE_PACK_RELEASE, folder.string(), TOVLANE_UPDATE_KEY, server_.base(),
                                         out.string(), "linux-x86_64"},
                           {}, RunLimit{300s});  // packing 65 MB takes its time on a busy machine
    EXPECT_TRUE(packed && packed->code == 0) << (packed ? packed->stderr_text : packed.error());
    return out;
  }

  // The stand-in publishes what the release script wrote (or `archive` instead of its archive).
  void publish(const fs::path& release, const std::optional<fs::path>& archive = std::nullopt) {
    const std::string name = "Tovlane-" + NEW_VERSION + "-linux-x86_64.tar.gz";
    server_.script(
        {{"routes",
          {{"/latest-linux-x86_64.json", {{"body_file", (release / "latest-linux-x86_64.json").string()}}},
           {"/latest.json", {{"body_file", (release / "latest.json").string()}}},
           {"/" + name, {{"body_file", archive.value_or(release / name).string()}}}}}});
  }

  void start() {
    EnvMap env;
    env.emplace("HOME", EnvValue::plain(home_.string()));
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                             "XDG_RUNTIME_DIR", "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_USE_PORTAL"}) {
      if (const char* value = std::getenv(name)) env.emplace(name, EnvValue::plain(value));
    }
    auto p = spawn_process((app_ / "Tovlane").string(), {}, env, SpawnOptions{.own_group = true, .pipe_output = true});
    ASSERT_TRUE(p.has_value()) << p.error();
    pid_ = p->pid;
    group_ = p->pid;
    err_ = std::move(p->err);
    reader_ = std::jthread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(err_.get(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        stderr_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // How often the stand-in server was started to serve.
  int serve_calls() {
    int n = 0;
    std::ifstream in(app_ / "fake-calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto call = nlohmann::json::parse(line, nullptr, false);
      if (call.is_object() && call.value("mode", "") == "serve") ++n;
    }
    return n;
  }
  std::string log() { return slurp(fs::path(paths_.logs) / "tovlane-app.log"); }
  bool logged(const std::string& line) { return log().find(line + "\n") != std::string::npos; }
  std::string app_stderr() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  // Ends the app with SIGTERM; its exit status.
  std::optional<int> quit() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  proctest::GroupReaper reaper_;
  fake::HttpsStandIn server_{TOVLANE_UPDATE_SERVER_DIR, TOVLANE_UPDATE_PORT};
  fs::path root_, home_, app_;
  AppPaths paths_;
  std::map<std::string, std::string> old_tree_;
  std::string config_bytes_;
  pid_t pid_ = -1;
  pid_t group_ = -1;  // the app's process group, its web engine's helpers in it
  UniqueFd err_;
  std::mutex mutex_;
  std::string stderr_;
  std::jthread reader_;
};

TEST_F(SelfUpdate, TheNewerBuildReplacesTheRunningOneAtAQuietMoment) {
  const auto release = pack(root_ / "new" / "Tovlane");
  publish(release);
  const auto new_tree = tree_of(root_ / "new" / "Tovlane");
  start();
  const pid_t pid = pid_;

  ASSERT_TRUE(eventually([&] { return logged("update: " + NEW_VERSION + " replaced " + OLD_VERSION); }, 300s))
      << log() << app_stderr();
  for (const auto& line : {"update: downloading " + NEW_VERSION,
                           "update: " + NEW_VERSION + " was downloaded and its signature checks out",
                           "update: stopping to install " + NEW_VERSION}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  // The same process runs the new build from the same folder.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), app_ / "Tovlane");
  auto version = run_once((app_ / "Tovlane").string(), {"--version"}, {}, RunLimit{20s});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->stdout_text, "Tovlane " + NEW_VERSION + "\n");

  // Its window shows the install, then the start, then done, then closes.
  const std::string installing = "update window: update.html#s=installing&l=Updating%20to%20" + NEW_VERSION +
                                 "%20%C2%B7%20restarting\n";
  const std::string starting = "update window: update.html#s=starting&l=Starting%20" + NEW_VERSION + "\n";
  const std::string done = "update window: update.html#s=done&l=Updated%20to%20" + NEW_VERSION + "\n";
  ASSERT_TRUE(eventually([&] { return app_stderr().find("update window: closed\n") != std::string::npos; }, 60s))
      << app_stderr();
  const auto err = app_stderr();
  const auto at_installing = err.find(installing), at_starting = err.find(starting), at_done = err.find(done);
  ASSERT_NE(at_installing, std::string::npos) << err;
  ASSERT_NE(at_starting, std::string::npos) << err;
  ASSERT_NE(at_done, std::string::npos) << err;
  EXPECT_LT(at_installing, at_starting);
  EXPECT_LT(at_starting, at_done);

  // The folder is the new build's, nothing is left beside it, nothing else changed.
  EXPECT_EQ(tree_of(app_), new_tree);
  EXPECT_EQ(slurp(app_ / DESKTOP_ENTRY_NAME), desktop_entry_text(app_.string()))
      << "the new build's entry names the folder it was built in";
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(app_.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Tovlane"});
  EXPECT_EQ(slurp(paths_.config_file), config_bytes_);
  EXPECT_FALSE(fs::exists(fs::path(paths_.state) / "update-arrival.json"));
  EXPECT_FALSE(fs::exists(fs::path(paths_.state) / "update-brake"));

  // What the old build had running (its window's WebKit helpers) is not left
  // behind as processes nobody reaps.
  EXPECT_TRUE(eventually([&] { return unreaped_children(pid).empty(); }, 60s))
      << ::testing::PrintToString(unreaped_children(pid));

  EXPECT_EQ(quit(), 0);
}

TEST_F(SelfUpdate, AQuitIsNotHeldUpByAnUpdateServerThatHangs) {
  server_.script({{"routes", {{"/latest-linux-x86_64.json", {{"hang", true}}}, {"/latest.json", {{"hang", true}}}}}});
  start();
  // The first turn's check is under way, waiting on the server.
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 1; }, 60s)) << log();
  std::this_thread::sleep_for(2s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(quit(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("quit while the update check hangs took %lld ms\n", static_cast<long long>(took.count()));
  // The check ended with the quit, not with its time-out (which would have
  // gone on to the second endpoint, and said so in the log).
  EXPECT_LT(server_.requests().size(), 2u);
  EXPECT_EQ(log().find("did not answer within"), std::string::npos) << log();
}

TEST_F(SelfUpdate, ABadSignatureIsRefusedAndTheRunningBuildStaysAsItWas) {
  const auto release = pack(root_ / "new" / "Tovlane");
  // The archive as served differs from the one that was signed.
  const fs::path tampered = root_ / "tampered.tar.gz";
  std::string bytes = slurp(release / ("Tovlane-" + NEW_VERSION + "-linux-x86_64.tar.gz"));
  bytes[bytes.size() / 2] ^= 0x40;
  std::ofstream(tampered, std::ios::binary) << bytes;
  publish(release, tampered);
  start();

  ASSERT_TRUE(eventually(
      [&] { return logged("update: the download did not work: the update's signature does not match the download"); },
      300s))
      << log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(::kill(pid_, 0), 0) << "the old build still runs";
  EXPECT_EQ(tree_of(app_), old_tree_);
  EXPECT_EQ(log().find("update: stopping to install"), std::string::npos);
  EXPECT_EQ(quit(), 0);
}

TEST_F(SelfUpdate, ABuildThatIsNotTheAnnouncedVersionIsNotInstalledAndBraked) {
  // A correctly signed archive whose program is the running version, announced as the newer one.
  const fs::path liar = root_ / "liar" / "Tovlane";
  stage(TOVLANE_OLD_FOLDER, liar);
  const fs::path out = root_ / "release";
  fs::create_directories(out);
  const std::string name = "Tovlane-" + NEW_VERSION + "-linux-x86_64.tar.gz";
  auto packed = run_once("/bin/bash",
                         {"-c", "tar -C \"$1\" -czf \"$2/$3\" . && minisign -S -s \"$4\" -m \"$2/$3\" -x \"$2/$3.minisig\" "
                                "-t \"Tovlane $5 linux-x86_64\" >/dev/null",
                          "pack", liar.string(), out.string(), name, TOVLANE_UPDATE_KEY, NEW_VERSION},
                         {}, RunLimit{300s});  // packing 65 MB takes its time on a busy machine
  ASSERT_TRUE(packed && packed->code == 0) << (packed ? packed->stderr_text : packed.error());
  const nlohmann::json manifest = {
      {"version", NEW_VERSION},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server_.url("/" + name)},
          {"size", fs::file_size(out / name)},
          {"signature", slurp(out / (name + ".minisig"))}}}}}};
  std::ofstream(out / "latest-linux-x86_64.json") << manifest.dump();
  std::ofstream(out / "latest.json") << manifest.dump();
  publish(out);
  start();

  ASSERT_TRUE(eventually([&] { return logged("update: no automatic retry for " + NEW_VERSION); }, 300s)) << log();
  EXPECT_TRUE(logged("update: the install failed: the new build is not Tovlane " + NEW_VERSION +
                     "; nothing was installed"))
      << log();
  EXPECT_EQ(slurp(fs::path(paths_.state) / "update-brake"), NEW_VERSION);
  EXPECT_FALSE(fs::exists(fs::path(paths_.state) / "update-arrival.json"));
  EXPECT_EQ(tree_of(app_), old_tree_);
  EXPECT_EQ(::kill(pid_, 0), 0) << "the old build still runs";
  // The server, stopped for the install, is started again.
  EXPECT_TRUE(eventually([&] { return serve_calls() >= 2; }, 60s));
  EXPECT_EQ(quit(), 0);
}

}  // namespace
