// Drives the built application: the single-instance lock, "--quit", the quit
// signals, a second launch reopening the window, a desktop without a tray
// host, the application folder's desktop entry and fatal start-up errors,
// each in a home folder of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/desktop_entry.hpp"
#include "app/paths.hpp"
#include "fakes/fake_env.hpp"
#include "integration/x_desktop.hpp"
#include "posix/spawn.hpp"
#include "posix/system_probe.hpp"
#include "support/free_ports.hpp"
#include "supervision/run_once.hpp"
#include "support/eventually.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using tovlane::test::XDesktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Waits for the process to end; its status, or none after the limit.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A hang guard: on a busy machine a start or a quit may take its time.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 30s) {
  return tovlane::fakes::eventually(condition, limit, 20ms);
}

class AppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tovlane-start-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    paths_ = AppPaths::derive(home_.string(), "");
  }
  void TearDown() override {
    // The web engine's helpers share the app's group and may outlive an app
    // that quit on its own, still writing their cache: the folder goes once
    // the whole group is gone.
    for (pid_t pid : started_) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);  // the forked lock holder leads no group
      ::waitpid(pid, nullptr, 0);
      EXPECT_TRUE(proctest::GroupReaper::group_gone(pid)) << "a process of the app's group is left";
    }
    fs::remove_all(home_);
  }

  struct Started {
    pid_t pid;
    UniqueFd err;
  };

  // `overrides`: variables of the test's own instead of the wrapper's desktop.
  Started start(std::vector<std::string> args = {}, EnvMap overrides = {}, std::string cwd = {}) {
    EnvMap env = std::move(overrides);
    env.emplace("HOME", EnvValue::plain(home_.string()));
    // The desktop the wrapper made: a virtual display and a private session bus.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                             "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_USE_PORTAL"}) {
      if (const char* value = std::getenv(name)) env.emplace(name, EnvValue::plain(value));
    }
    auto p = spawn_process(app_path_, args, env,
                           SpawnOptions{.own_group = true, .pipe_output = true, .current_dir = std::move(cwd)});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    started_.push_back(p->pid);
    return {p->pid, std::move(p->err)};
  }

  std::string read_all(UniqueFd& fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  std::string lock_text() { return slurp(fs::path(paths_.state) / "app.lock"); }
  std::string log_text() { return slurp(fs::path(paths_.logs) / "tovlane-app.log"); }

  proctest::GroupReaper reaper_;  // orphaned helpers are reaped here
  fs::path home_;
  std::string app_path_ = TOVLANE_APP;
  AppPaths paths_;
  std::vector<pid_t> started_;
};

TEST_F(AppStart, TwoStartedTogetherOneHoldsTheLockAndQuitEndsIt) {
  auto a = start();
  auto b = start();
  // Exactly one of them leaves, silently, once it has tried for a while (how
  // long, and how often: bench/lock_bench).
  std::optional<int> a_exit, b_exit;
  ASSERT_TRUE(eventually([&] {
    if (!a_exit) a_exit = wait_exit(a.pid, 0ms);
    if (!b_exit) b_exit = wait_exit(b.pid, 0ms);
    return a_exit.has_value() || b_exit.has_value();
  }));
  std::this_thread::sleep_for(300ms);
  if (!a_exit) a_exit = wait_exit(a.pid, 0ms);
  if (!b_exit) b_exit = wait_exit(b.pid, 0ms);
  ASSERT_NE(a_exit.has_value(), b_exit.has_value()) << "exactly one instance must leave";
  auto& loser = a_exit ? a : b;
  auto& holder = a_exit ? b : a;
  EXPECT_EQ(a_exit ? *a_exit : *b_exit, 0);
  EXPECT_EQ(read_all(loser.err), "");
  EXPECT_EQ(lock_text(), std::to_string(holder.pid));
  ASSERT_TRUE(eventually([&] { return log_text().find("tovlane: starting\n") != std::string::npos; }));
  // The encoder probe's verdict follows the first line; a missing config.json
  // means the defaults, and nothing writes one.
  ASSERT_TRUE(eventually([&] { return log_text().starts_with("tovlane: starting\ngpu: "); }));
  EXPECT_FALSE(fs::exists(paths_.config_file));

  auto quitter = start({"--quit"});
  EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
  EXPECT_EQ(read_all(quitter.err), "");
  EXPECT_EQ(wait_exit(holder.pid, 60s), 0);
  EXPECT_NE(log_text().find("supervisor: quit asked for from another process\n"), std::string::npos);
  EXPECT_EQ(lock_text(), std::to_string(holder.pid));  // never removed
}

TEST_F(AppStart, QuitSignalsEndTheInstanceInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    // A lock file left by a crashed instance, longer than any id: no obstacle,
    // and rewritten whole.
    spit(fs::path(paths_.state) / "app.lock", "4294967295 left behind");
    auto app = start();
    ASSERT_TRUE(eventually([&] { return lock_text() == std::to_string(app.pid); }));
    ::kill(app.pid, sig);
    EXPECT_EQ(wait_exit(app.pid, 60s), 0) << "signal " << sig;
  }
}

TEST_F(AppStart, QuitWithoutAnInstanceTouchesNothing) {
  auto quitter = start({"--quit", "--other"});
  EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
  EXPECT_EQ(read_all(quitter.err), "");
  EXPECT_FALSE(fs::exists(fs::path(paths_.state) / "app.lock"));
  EXPECT_FALSE(fs::exists(paths_.config_file));
}

TEST_F(AppStart, QuitNeverSignalsAnotherProgram) {
  // Another program holds the lock file and its id is written in it.
  fs::create_directories(paths_.state);
  const auto lock_path = fs::path(paths_.state) / "app.lock";
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  started_.push_back(sleeper);
  spit(lock_path, std::to_string(sleeper));
  ASSERT_TRUE(eventually([&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY);
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  }));
  auto quitter = start({"--quit"});
  EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
  EXPECT_FALSE(wait_exit(sleeper, 300ms).has_value()) << "the other program was signalled";
}

// A program of the same file name without a reopen handler (an older build
// unpacked elsewhere, or any program called so) holds the lock: a second
// launch leaves it running and leaves silently.
TEST_F(AppStart, ASecondLaunchNeverEndsAProgramWithoutAReopenHandler) {
  fs::create_directories(paths_.state);
  const auto lock_path = fs::path(paths_.state) / "app.lock";
  const auto same_name = home_ / "elsewhere" / fs::path(app_path_).filename();
  fs::create_directories(same_name.parent_path());
  fs::copy_file("/bin/sleep", same_name);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(127);
    (void)::write(ready[1], "1", 1);
    ::execl(same_name.c_str(), "Tovlane", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(holder, 0);
  started_.push_back(holder);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  spit(lock_path, std::to_string(holder));
  ASSERT_TRUE(eventually([&] { return process_path(holder) == same_name.string(); }));

  auto again = start();
  EXPECT_EQ(wait_exit(again.pid, 30s), 0);
  EXPECT_EQ(read_all(again.err), "");
  // A SIGUSR2 sent before this SIGTERM would have been its end.
  ::kill(holder, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  std::erase(started_, holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the program holding the lock was ended by signal " << WTERMSIG(status);
}

TEST_F(AppStart, FatalStartPrintsOneLineAndLogsNothing) {
  struct Case {
    const char* name;
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {"version 2",
       R"({"version":2,"name":"","storage":{"provider":"r2","endpoint":"","bucket":"","region":"","key_prefix":"","force_path_style":false},"discord":{"guild_id":"","account":""},"updates":{"enabled":true,"apply_automatically":true},"keep_awake":false,"drop_folder_owner":"","port":8470})",
       "Tovlane could not start: config.json is version 2; this app understands 1\n"},
      {"empty file", "", "Tovlane could not start: config.json could not be read: "},
  };
  for (const auto& c : cases) {
    spit(paths_.config_file, c.config);
    auto app = start();
    EXPECT_EQ(wait_exit(app.pid, 60s), 0) << c.name;
    const auto err = read_all(app.err);
    EXPECT_TRUE(err.starts_with(c.line)) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(paths_.logs) / "tovlane-app.log")) << c.name;
  }
}

TEST_F(AppStart, FoldersAndLogThatCannotBeMadeStopTheStart) {
  // The capture folder's parent is a file.
  spit(home_ / "Videos", "not a folder");
  auto app = start();
  EXPECT_EQ(wait_exit(app.pid, 60s), 0);
  EXPECT_EQ(read_all(app.err), "Tovlane could not start: could not make the data folders: Not a directory\n");
  fs::remove(home_ / "Videos");

  // A folder where the log file should be.
  fs::create_directories(fs::path(paths_.logs) / "tovlane-app.log");
  app = start();
  EXPECT_EQ(wait_exit(app.pid, 60s), 0);
  EXPECT_EQ(read_all(app.err), "Tovlane could not start: Is a directory\n");
}

// A first start makes the application's folders where the desktop keeps the
// user's data and videos, and nothing where another platform's convention
// would put them; "--quit" finds the running one through the same folders.
TEST_F(AppStart, AFirstStartMakesItsFoldersWhereTheDesktopKeepsThem) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;  // a value beginning "/" lies in the home
    std::string user_dirs;                                 // ~/.config/user-dirs.dirs, when not empty
    std::string root, capture;                             // under the home
  };
  const Case cases[] = {
      {"a desktop that names no folder", {}, "", ".local/share/Tovlane", "Videos/tovlane"},
      // Each of the desktop's folders its own, the ones the app has no use for as decoys.
      {"the desktop's own folders",
       {{"XDG_DATA_HOME", "/my data"}},
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Ablage\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n",
       "my data/Tovlane",
       "Filme/tovlane"},
      {"a relative XDG_DATA_HOME counts as unset", {{"XDG_DATA_HOME", "relative"}}, "", ".local/share/Tovlane",
       "Videos/tovlane"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (!c.user_dirs.empty()) spit(home_ / ".config" / "user-dirs.dirs", c.user_dirs);
    const auto desktop = [&] {
      EnvMap env;
      for (const auto& [name, value] : c.env) {
        env.emplace(name, EnvValue::plain(value.starts_with('/') ? home_.string() + value : value));
      }
      return env;
    };
    // Started in the home: what reads a relative XDG_DATA_HOME as it is (the
    // web engine does) writes there, not into the test's folder.
    auto app = start({}, desktop(), home_.string());
    const fs::path root = home_ / c.root;
    // The log is opened once the folders are made.
    ASSERT_TRUE(eventually([&] { return slurp(root / "logs" / "tovlane-app.log").starts_with("tovlane: starting\n"); },
                           60s))
        << c.what;
    EXPECT_EQ(slurp(root / "state" / "app.lock"), std::to_string(app.pid)) << c.what;
    for (const char* folder : {"data", "scratch", "state", "logs"}) EXPECT_TRUE(fs::is_directory(root / folder)) << c.what;
    EXPECT_TRUE(fs::is_directory(home_ / c.capture)) << c.what;
    EXPECT_FALSE(fs::exists(home_ / "Library")) << c.what;
    EXPECT_FALSE(fs::exists(home_ / "Movies")) << c.what;
    for (const char* decoy : {"Schreibtisch", "Dokumente", "Ablage", "Desktop", "Documents", "Downloads"}) {
      EXPECT_FALSE(fs::exists(home_ / decoy)) << c.what << ": " << decoy;
    }

    auto quitter = start({"--quit"}, desktop());
    EXPECT_EQ(wait_exit(quitter.pid, 60s), 0) << c.what;
    EXPECT_EQ(wait_exit(app.pid, 60s), 0) << c.what;
  }
}

std::map<std::string, std::string> desktop_entry(const fs::path& file);

// The processes of a group whose program is named `name` (WebKit's helpers
// are known by their executables).
int group_members_named(pid_t pgid, std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0, group = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3 ||
        group != pgid) {
      continue;
    }
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    n += !ec && exe.filename() == name;
  }
  return n;
}

// Everything in `home` that lies outside the folders named (the folders
// leading to them aside), as paths relative to the home.
std::vector<std::string> strays(const fs::path& home, const std::vector<fs::path>& kept) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(home);
    bool inside = false, leads = false;
    for (const fs::path& k : kept) {
      const auto [end_rel, end_k] = std::mismatch(rel.begin(), rel.end(), k.begin(), k.end());
      inside = inside || end_k == k.end();
      leads = leads || (end_rel == rel.end() && it->is_directory());
    }
    if (inside) {
      it.disable_recursion_pending();
    } else if (!leads) {
      out.push_back(rel.string());
      it.disable_recursion_pending();
    }
  }
  return out;
}

// A first start shows the settings window (no tray host is here) with its
// page and WebKit's helpers; that start, the show and the quit leave nothing
// in the home but the application's folder and the capture folder: the web
// engine keeps no website data or cache of its own there.
TEST_F(AppStart, AFirstStartShowAndQuitLeaveNothingButTheAppsFolders) {
  XDesktop desktop;
  ASSERT_TRUE(desktop.open()) << "no display";
  const auto wm_class = desktop_entry(fs::path(TOVLANE_APP_FOLDER) / "tovlane.desktop")["StartupWMClass"];
  ASSERT_FALSE(wm_class.empty());
  auto app = start();
  ASSERT_TRUE(eventually([&] { return desktop.shown(wm_class) == 1; }, 60s)) << "the window never showed";
  // The page is shown once WebKit's helpers run: the web process draws it, the
  // network process loads it.
  ASSERT_TRUE(eventually(
      [&] {
        return group_members_named(app.pid, "WebKitWebProcess") > 0 &&
               group_members_named(app.pid, "WebKitNetworkProcess") > 0;
      },
      60s))
      << "WebKit's helpers never started";
  auto quitter = start({"--quit"});
  EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
  EXPECT_EQ(wait_exit(app.pid, 60s), 0);
  // The helpers may outlive the app for a moment; what they write counts too.
  ASSERT_TRUE(proctest::GroupReaper::group_gone(app.pid, 60s)) << "WebKit's helpers never ended";

  const std::vector<fs::path> kept{fs::path(paths_.root).lexically_relative(home_),
                                   fs::path(paths_.capture).lexically_relative(home_)};
  EXPECT_EQ(strays(home_, kept), std::vector<std::string>{});
}

// A home the app would resolve against whichever folder it was started from,
// or a data folder it could not name to the server as the folder it made,
// stops the start with one line before anything is made.
TEST_F(AppStart, AHomeOrDataFolderTheServerCouldNotShareStopsTheStartBeforeAnythingIsMade) {
  const fs::path started_in = home_ / "started in";
  const fs::path home = home_ / "home";
  const std::string lossy_home = home.string();
  struct Case {
    std::string home;
    std::optional<std::string> data_home;
    std::string line;
  };
  const std::string not_absolute = "Tovlane could not start: HOME is not an absolute path; this app needs a user home\n";
  const Case cases[] = {
      {"", std::nullopt, not_absolute},
      {"rel", std::nullopt, not_absolute},
      {"-3", home.string() + "/data", not_absolute},
      {home.string(), home.string() + "/d\xff",
       "Tovlane could not start: the app's data folder " + lossy_home +
           "/d\xef\xbf\xbd/Tovlane is not a UTF-8 path, which the media server cannot be given; set "
           "XDG_DATA_HOME to a folder whose path is UTF-8\n"},
  };
  for (const auto& c : cases) {
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--quit"}}) {
      fs::remove_all(started_in);
      fs::remove_all(home);
      fs::create_directories(started_in);
      fs::create_directories(home);
      EnvMap env;
      env.emplace("HOME", EnvValue::plain(c.home));
      if (c.data_home) env.emplace("XDG_DATA_HOME", EnvValue::plain(*c.data_home));
      auto app = start(args, std::move(env), started_in.string());
      EXPECT_EQ(wait_exit(app.pid, 60s), 0) << c.home;
      EXPECT_EQ(read_all(app.err), c.line) << c.home;
      EXPECT_TRUE(fs::is_empty(started_in)) << c.home;
      EXPECT_TRUE(fs::is_empty(home)) << c.home;
    }
  }
}

// An application folder whose path is not UTF-8 is still this program's:
// "--quit" from it ends the instance that runs from it.
TEST_F(AppStart, QuitReachesAnInstanceInAFolderWhosePathIsNotUtf8) {
  const fs::path folder = home_ / "Apps \xff\xfe";
  fs::create_directories(folder);
  fs::copy(TOVLANE_APP_FOLDER, folder, fs::copy_options::recursive);
  app_path_ = (folder / "Tovlane").string();
  auto app = start();
  ASSERT_TRUE(eventually([&] { return log_text().starts_with("tovlane: starting\n"); }, 60s));
  ASSERT_TRUE(eventually([&] { return lock_text() == std::to_string(app.pid); }, 60s));
  auto quitter = start({"--quit"});
  EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
  EXPECT_EQ(read_all(quitter.err), "");
  EXPECT_EQ(wait_exit(app.pid, 60s), 0) << "the instance was not reached";
  EXPECT_NE(log_text().find("supervisor: quit asked for from another process\n"), std::string::npos);
}

}  // namespace

namespace {

// A ready application (a local store) in an application folder with the
// stand-in sidecars, so that it supervises a real (stand-in) media server.
class ReadyApp : public AppStart {
 protected:
  void SetUp() override {
    AppStart::SetUp();
    sidecars_.install_app();
    app_path_ = sidecars_.path("Tovlane");
    sidecars_.set_scenario({{"check", true}});
    fs::create_directories(home_ / "clips");
    Config config;
    config.storage.provider = "local";
    config.storage.dir = (home_ / "clips").string();
    // A port of the test's own: another run on this machine (or a server an
    // earlier test left behind) holding a fixed one would end this test's
    // server before it is looked at.
    config.port = testports::free_port();
    ASSERT_NE(config.port, 0);
    ASSERT_TRUE(save_config_file(config, paths_.config_file).has_value());
  }

  // The stand-in server's pid once it serves.
  std::optional<pid_t> server_pid() {
    for (const auto& call : sidecars_.calls()) {
      if (call.value("mode", "") == "serve") {
        return call["pid"].get<pid_t>();
      }
    }
    return std::nullopt;
  }

  fake::FakeSidecars sidecars_;
};

// Clicks the tray menu's "Quit" entry over D-Bus, as the desktop's tray would.
bool click_tray_quit(pid_t app) {
  EnvMap env;
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    env.emplace("DBUS_SESSION_BUS_ADDRESS", EnvValue::plain(bus));
  }
  const std::string dest = "org.kde.StatusNotifierItem-" + std::to_string(app) + "-1";
  std::string layout;
  for (int i = 0; i < 100; ++i) {
    auto out = run_once("/usr/bin/gdbus", {"call", "--session", "--dest", dest, "--object-path", "/MenuBar", "--method",
                                          "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                        env, RunLimit{5s});
    if (out && out->code == 0 && out->stdout_text.find("'label': <'Quit") != std::string::npos) {
      layout = out->stdout_text;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto quit = layout.find("'label': <'Quit");
  if (quit == std::string::npos) return false;
  const auto open = layout.rfind("<(", quit);
  if (open == std::string::npos) return false;
  const std::string id = layout.substr(open + 2, layout.find(',', open) - open - 2);
  auto clicked = run_once("/usr/bin/gdbus", {"call", "--session", "--dest", dest, "--object-path", "/MenuBar",
                                             "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0"},
                          env, RunLimit{5s});
  return clicked && clicked->code == 0;
}

TEST_F(ReadyApp, EveryQuitPathStopsTheServerAndExitsZero) {
  enum class Path { Term, Int, Hup, QuitArg, Tray };
  for (Path path : {Path::Term, Path::Int, Path::Hup, Path::QuitArg, Path::Tray}) {
    sidecars_.clear_calls();
    auto app = start();
    std::optional<pid_t> server;
    ASSERT_TRUE(eventually([&] { return (server = server_pid()).has_value(); }, 60s));
    ASSERT_EQ(::kill(*server, 0), 0);
    switch (path) {
      case Path::Term: ::kill(app.pid, SIGTERM); break;
      case Path::Int: ::kill(app.pid, SIGINT); break;
      case Path::Hup: ::kill(app.pid, SIGHUP); break;
      case Path::QuitArg: {
        auto quitter = start({"--quit"});
        EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
        break;
      }
      case Path::Tray:
        EXPECT_TRUE(click_tray_quit(app.pid));
        break;
    }
    EXPECT_EQ(wait_exit(app.pid, 60s), 0);
    // The server and everything in its process group are gone.
    EXPECT_TRUE(eventually([&] { return ::kill(-*server, 0) != 0 && errno == ESRCH; }, 60s));
    EXPECT_NE(log_text().find(path == Path::Tray ? "supervisor: quit requested\n"
                                                 : "supervisor: quit asked for from another process\n"),
              std::string::npos);
  }
}

TEST_F(ReadyApp, AnInstanceWithoutTheLockLeavesTheRunningServerAlone) {
  auto first = start();
  std::optional<pid_t> server;
  ASSERT_TRUE(eventually([&] { return (server = server_pid()).has_value(); }, 60s));
  // A folder in the lock's place: the next start cannot take the lock and runs without it.
  const auto lock = fs::path(paths_.state) / "app.lock";
  fs::rename(lock, lock.string() + ".old");
  fs::create_directory(lock);
  auto second = start();
  // Its own server tries the taken port and fails; the first one's is left alone.
  const auto serves = [&] {
    int n = 0;
    for (const auto& call : sidecars_.calls()) n += call.value("mode", "") == "serve";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return serves() >= 2; }, 60s));
  EXPECT_EQ(::kill(*server, 0), 0) << "the first instance's server was ended";
  EXPECT_EQ(log_text().find("ended a previous Tovlane's"), std::string::npos);
  ::kill(second.pid, SIGKILL);
  EXPECT_TRUE(wait_exit(second.pid, 60s).has_value());
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid, 60s), 0);
}

TEST_F(ReadyApp, ASecondStartWhileTheFirstStopsTakesTheLockOnceItIsGone) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return server_pid().has_value(); }, 60s));
  ::kill(first.pid, SIGTERM);
  auto second = start();
  EXPECT_EQ(wait_exit(first.pid, 60s), 0);
  ASSERT_TRUE(eventually([&] { return lock_text() == std::to_string(second.pid); }, 60s));
  EXPECT_FALSE(wait_exit(second.pid, 200ms).has_value()) << "the second instance should be running";
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(wait_exit(second.pid, 60s), 0);
}

// An X server of the test's own, which the test can end as a logout would.
class OwnDisplay {
 public:
  OwnDisplay() {
    auto p = spawn_process("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {},
                           SpawnOptions{.own_group = true, .pipe_output = true, .null_stderr = true});
    if (!p) return;
    pid_ = p->pid;
    std::string number;
    char c;
    while (::read(p->out.get(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() { end(); }
  const std::string& name() const { return name_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST_F(ReadyApp, TheDisplayClosingStopsTheServerAndExitsZero) {
  OwnDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  EnvMap on_own_display;
  on_own_display.emplace("DISPLAY", EnvValue::plain(display.name()));
  auto app = start({}, std::move(on_own_display));
  std::optional<pid_t> server;
  ASSERT_TRUE(eventually([&] { return (server = server_pid()).has_value(); }, 60s));
  display.end();
  EXPECT_EQ(wait_exit(app.pid, 60s), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(-*server, 0) != 0 && errno == ESRCH; }, 60s));
  EXPECT_NE(log_text().find("supervisor: quit asked for by the system\n"), std::string::npos);
}

// A session bus that takes connections and never answers: a start-up that
// clears leftovers from the keyring stalls on it.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& socket) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (!fd_ || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 16) == 0) {
      address_ = "unix:path=" + path;
    }
  }
  const std::string& address() const { return address_; }

 private:
  UniqueFd fd_;
  std::string address_;
};

TEST_F(ReadyApp, AQuitWhileStartUpStallsEndsItPromptly) {
  SilentBus bus(home_ / "bus");
  ASSERT_FALSE(bus.address().empty());
  for (bool by_quit_arg : {false, true}) {
    EnvMap silent;
    silent.emplace("DBUS_SESSION_BUS_ADDRESS", EnvValue::plain(bus.address()));
    auto app = start({}, std::move(silent));
    // The probe's line is written just before start-up asks the keyring.
    ASSERT_TRUE(eventually([&] { return log_text().find("gpu: ") != std::string::npos; }, 60s));
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(wait_exit(app.pid, 0ms).has_value()) << "start-up did not stall";
    if (by_quit_arg) {
      auto quitter = start({"--quit"});
      EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
    } else {
      ::kill(app.pid, SIGTERM);
    }
    EXPECT_EQ(wait_exit(app.pid, 60s), 0) << (by_quit_arg ? "--quit" : "SIGTERM");
    // Ended while start-up still stalled, not by the orderly quit once the
    // keyring had given up on the silent bus and start-up had gone on.
    EXPECT_EQ(log_text().find("supervisor: quit asked for from another process"), std::string::npos)
        << (by_quit_arg ? "--quit" : "SIGTERM");
    EXPECT_FALSE(server_pid().has_value()) << "a server was started after the quit";
    fs::remove(fs::path(paths_.logs) / "tovlane-app.log");
  }
}

}  // namespace

namespace {

// The application folder's desktop entry as key and value.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

TEST(DesktopEntry, NamesTheFoldersProgramAndWindow) {
  const fs::path folder = TOVLANE_APP_FOLDER;
  const auto keys = desktop_entry(folder / "tovlane.desktop");
  EXPECT_EQ(slurp(folder / "tovlane.desktop").substr(0, 16), "[Desktop Entry]\n");
  const std::map<std::string, std::string> expected = {
      {"Type", "Application"},
      {"Name", "Tovlane"},
      {"Exec", "\"" + (folder / "Tovlane").string() + "\""},
      {"Icon", (folder / "icons/128x128@2x.png").string()},
      {"StartupWMClass", "Tovlane"},
      {"StartupNotify", "false"},
      {"Terminal", "false"},
      {"Categories", "AudioVideo;Video;Network;"},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(keys.contains(key)) << key;
    EXPECT_EQ(keys.at(key), value) << key;
  }
  EXPECT_TRUE(fs::exists(folder / "icons/128x128@2x.png"));
  // What start-up would write for this folder: the install rules wrote the same.
  EXPECT_EQ(slurp(folder / "tovlane.desktop"), desktop_entry_text(folder.string()));
}

// The wrapper's session bus has no status-notifier watcher: the desktop of
// stock GNOME, where the tray icon shows nowhere.
TEST_F(ReadyApp, WithoutATrayHostTheWindowShowsAndASecondLaunchBringsItBack) {
  constexpr std::string_view NO_HOST =
      "tray: no status-notifier host on this desktop; open Tovlane again to show its window\n";
  XDesktop desktop;
  ASSERT_TRUE(desktop.open()) << "no display";
  const auto wm_class = desktop_entry(fs::path(TOVLANE_APP_FOLDER) / "tovlane.desktop")["StartupWMClass"];
  ASSERT_FALSE(wm_class.empty());

  // Set up, "Open hidden" on: hidden at first, then shown for want of a tray.
  auto app = start();
  ASSERT_TRUE(eventually([&] { return server_pid().has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return !desktop.windows_of(wm_class).empty(); }, 60s))
      << "no window of class " << wm_class;
  EXPECT_EQ(desktop.shown(wm_class), 0) << "shown before the tray had its chance";
  ASSERT_TRUE(eventually([&] { return desktop.shown(wm_class) == 1; }, 60s));
  const auto log = log_text();
  const auto first = log.find(NO_HOST);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(NO_HOST, first + 1), std::string::npos) << "told more than once";

  // Closed, it hides; a second launch brings it back and leaves silently.
  for (int round = 0; round < 2; ++round) {
    desktop.close_all(wm_class);
    ASSERT_TRUE(eventually([&] { return desktop.shown(wm_class) == 0; })) << round;
    auto again = start();
    // Its error stream is read only once it has ended (a second instance that
    // took the lock would keep it open).
    ASSERT_EQ(wait_exit(again.pid, 60s), 0) << round;
    EXPECT_EQ(read_all(again.err), "") << round;
    EXPECT_TRUE(eventually([&] { return desktop.shown(wm_class) == 1; })) << "round " << round;
    EXPECT_FALSE(wait_exit(app.pid, 0ms).has_value()) << "the running instance ended";
  }
  EXPECT_EQ(lock_text(), std::to_string(app.pid));

  auto quitter = start({"--quit"});
  EXPECT_EQ(wait_exit(quitter.pid, 60s), 0);
  EXPECT_EQ(wait_exit(app.pid, 60s), 0);
  EXPECT_NE(log_text().find("supervisor: quit asked for from another process\n"), std::string::npos);
}

}  // namespace
