// Stand-ins shared by the tests and benchmarks that need a whole App: a
// process host, clock and probe that only record, a temporary application
// tree, an App over them with an in-memory keyring, and a recording window
// shell. Free of any test framework so the benchmarks can use it too.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/logs.hpp"
#include "app/paths.hpp"
#include "interface/shell_api.hpp"
#include "state/app.hpp"
#include "supervision/probe.hpp"
#include "supervision/process_host.hpp"
#include "supervision/supervisor.hpp"

namespace tovlane::fakes {

// Records what the supervisor asks of it; children run until told otherwise.
class FakeHost : public ProcessHost {
 public:
  std::expected<void, std::string> spawn(ChildKind kind, const CommandSpec& spec) override {
    calls.push_back(std::string("spawn ") + child_word(kind));
    if (spawn_error) return std::unexpected(*spawn_error);
    running[idx(kind)] = true;
    programs[idx(kind)] = spec.program;
    envs[idx(kind)].clear();
    for (const auto& [name, value] : spec.env) {
      if (value.kind == EnvValue::Kind::Plain) envs[idx(kind)][name] = std::string(value.text());
    }
    return {};
  }
  bool is_running(ChildKind kind) override { return running[idx(kind)]; }
  std::optional<std::int32_t> take_exit(ChildKind kind) override {
    auto& q = exits[idx(kind)];
    if (q.empty()) return std::nullopt;
    const auto code = q.front();
    q.pop_front();
    return code;
  }
  std::expected<void, std::string> terminate(ChildKind kind) override {
    calls.push_back(std::string("terminate ") + child_word(kind));
    if (obeys_term[idx(kind)] && running[idx(kind)]) end(kind, 0);
    return {};
  }
  std::expected<void, std::string> kill(ChildKind kind) override {
    calls.push_back(std::string("kill ") + child_word(kind));
    if (running[idx(kind)]) end(kind, -1);
    return {};
  }
  std::vector<std::string> drain_lines(ChildKind kind) override { return std::exchange(lines[idx(kind)], {}); }
  std::expected<void, std::string> end_stale(std::uint32_t pid, const std::string& path) override {
    calls.push_back("end_stale " + std::to_string(pid) + " " + path);
    if (stale_error) return std::unexpected(*stale_error);
    if (on_end_stale) on_end_stale(pid);
    return {};
  }
  std::uint64_t take_dropped(ChildKind kind) override { return std::exchange(dropped[idx(kind)], 0); }
  bool is_ours(std::uint32_t pid) override { return our_pids.contains(pid); }

  // The child ends with this code; the next take_exit hands it out.
  void end(ChildKind kind, std::int32_t code) {
    running[idx(kind)] = false;
    exits[idx(kind)].push_back(code);
  }
  int count(const std::string& call) const { return static_cast<int>(std::ranges::count(calls, call)); }

  bool running[2] = {false, false};
  bool obeys_term[2] = {true, true};
  std::deque<std::int32_t> exits[2];
  std::vector<std::string> lines[2];
  std::string programs[2];
  std::map<std::string, std::string> envs[2];  // the plain variables of the last spawn
  std::vector<std::string> calls;
  std::optional<std::string> spawn_error;
  std::optional<std::string> stale_error;
  std::function<void(std::uint32_t)> on_end_stale;  // after a successful end
  std::uint64_t dropped[2] = {0, 0};                // lines the next take_dropped reports
  std::set<std::uint32_t> our_pids;                 // what is_ours answers true for

 private:
  static int idx(ChildKind kind) { return kind == ChildKind::Instance ? 0 : 1; }
};

class FakeClock : public Clock {
 public:
  std::uint64_t now_ms() override { return ms; }
  std::uint64_t unix_secs() override { return secs; }
  std::uint64_t ms = 0;
  std::uint64_t secs = 1'700'000'000;
};

// Every port free and online unless told; holders as given; records what it was asked.
class FakeProbe : public Probe {
 public:
  bool port_is_free(std::uint16_t port) override {
    free_asked.push_back(port);
    return !taken.contains(port);
  }
  std::optional<std::string> port_holder_name(std::uint16_t port) override {
    auto h = port_holder(port);
    if (!h) return std::nullopt;
    return h->second.substr(h->second.rfind('/') + 1);
  }
  std::optional<std::pair<std::uint32_t, std::string>> port_holder(std::uint16_t port) override {
    holder_asked.push_back(port);
    auto it = holders.find(port);
    if (it == holders.end()) return std::nullopt;
    return it->second;
  }
  bool online() override { return is_online; }
  std::vector<PortHolder> held_pass_ports() override {
    std::vector<PortHolder> out;
    for (const std::uint16_t port : {PASS_VERIFY_PORT, PASS_PROXY_PORT}) {
      if (!taken.contains(port)) continue;
      auto it = holders.find(port);
      std::optional<std::string> name;
      if (it != holders.end()) name = it->second.second.substr(it->second.second.rfind('/') + 1);
      out.push_back(PortHolder{name, port});
    }
    return out;
  }

  std::set<std::uint16_t> taken;
  std::map<std::uint16_t, std::pair<std::uint32_t, std::string>> holders;
  bool is_online = true;
  std::vector<std::uint16_t> free_asked;
  std::vector<std::uint16_t> holder_asked;
};

// A temporary folder removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "tovlane") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// A store record with the fields the tests vary.
inline Storage store_of(std::string provider, std::string endpoint = "", std::string bucket = "",
                        std::string dir = "") {
  Storage s;
  s.provider = std::move(provider);
  s.endpoint = std::move(endpoint);
  s.bucket = std::move(bucket);
  s.dir = std::move(dir);
  return s;
}

// The configuration of an app that can run: a folder store.
inline Config ready_config() {
  Config config;
  config.storage.provider = "local";
  config.storage.dir = "/srv/clips";
  return config;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The supervisor's platform objects over the fakes, with handles kept on each
// (valid while whoever took them keeps them).
struct FakePlatform {
  FakePlatform() {
    keyring_box = std::make_unique<MemoryKeyring>();
    keyring = keyring_box.get();
    store_box = std::make_unique<Cached>(std::move(keyring_box));
    credentials = store_box.get();
    host_box = std::make_unique<FakeHost>();
    clock_box = std::make_unique<FakeClock>();
    probe_box = std::make_unique<FakeProbe>();
    host = host_box.get();
    clock = clock_box.get();
    probe = probe_box.get();
    cell = std::make_shared<std::atomic<std::uint8_t>>(0);
  }
  Platform take() {
    return Platform{std::move(host_box), std::move(clock_box), std::move(probe_box), std::move(store_box),
                    std::make_unique<PushedTheme>(cell)};
  }

  MemoryKeyring* keyring = nullptr;
  Cached* credentials = nullptr;
  FakeHost* host = nullptr;
  FakeClock* clock = nullptr;
  FakeProbe* probe = nullptr;
  ThemeCell cell;

 private:
  std::unique_ptr<MemoryKeyring> keyring_box;
  std::unique_ptr<Cached> store_box;
  std::unique_ptr<FakeHost> host_box;
  std::unique_ptr<FakeClock> clock_box;
  std::unique_ptr<FakeProbe> probe_box;
};

// One App over the fakes, behind its mutex, with handles on every fake. The
// executable's folder holds the five sidecar files; HOME is a folder in the
// temporary tree unless a fixed one is given (nothing is made there; one
// below /dev/null makes every save of config.json fail).
class AppRig {
 public:
  struct Options {
    Config config;
    std::optional<std::string> home;  // a fixed HOME; none: a fresh temporary one
    bool sidecars = true;
    std::optional<std::string> exe_dir;  // the executable's folder as given (nothing is written there)
    DesktopFolders desktop{};            // the desktop's folders the paths derive from
    GpuState gpu{};
    bool updates_possible = false;
  };

  // Options with a configuration, and with a fixed HOME as well.
  static Options with(Config config) {
    Options o;
    o.config = std::move(config);
    return o;
  }
  static Options at_home(std::string home, Config config = {}) {
    Options o = with(std::move(config));
    o.home = std::move(home);
    return o;
  }

  AppRig() : AppRig(Options{}) {}
  explicit AppRig(Config config) : AppRig(with(std::move(config))) {}
  explicit AppRig(Options options) : tree("app-rig") {
    const std::string exe_dir = options.exe_dir.value_or(tree.path + "/bin");
    std::filesystem::create_directories(exe_dir);
    if (options.sidecars && !options.exe_dir) {
      for (const char* name : SIDECAR_NAMES) std::ofstream(exe_dir + "/" + name) << "#!/bin/sh\n";
    }
    const std::string home = options.home.value_or(tree.path + "/home");
    paths = AppPaths::derive(home, exe_dir, options.desktop);
    if (!options.home) {
      for (const auto* dir : {&paths.data, &paths.scratch, &paths.state, &paths.logs, &paths.capture}) {
        std::filesystem::create_directories(*dir);
      }
    }
    log_folder = tree.path + "/applog";
    auto log = LogFile::open(log_folder);

    FakePlatform fakes;
    keyring = fakes.keyring;
    credentials = fakes.credentials;
    host = fakes.host;
    clock = fakes.clock;
    probe = fakes.probe;
    cell = fakes.cell;
    Platform platform = fakes.take();
    Supervisor supervisor(std::move(options.config), paths, HardwareInfo{}, std::move(platform));
    shared = std::make_unique<SharedApp>(App(std::move(supervisor), std::move(*log), HardwareInfo{}, nullptr, cell,
                                             options.updates_possible, options.gpu));
  }

  App& app() { return shared->app; }
  Supervisor& sup() { return shared->app.supervisor; }

  // Stores a secret the way the app would (through the length cache).
  void store(std::string_view entry, std::string_view value) { (void)credentials->set(entry, Secret(value)); }
  void store_token() {
    store("pass-token", "tvp_" + std::string(30, 'a'));
    sup().pass_token = true;
  }
  // The supervisor started and its server running, as after the first ticks.
  void run_server() {
    sup().start();
    host->running[0] = true;
  }
  std::string log_text() const { return read_file(log_folder + "/" + std::string(LOG_FILE_NAME)); }

  TempDir tree;
  AppPaths paths;
  std::string log_folder;
  MemoryKeyring* keyring = nullptr;
  CredentialStore* credentials = nullptr;
  FakeHost* host = nullptr;
  FakeClock* clock = nullptr;
  FakeProbe* probe = nullptr;
  ThemeCell cell;
  std::unique_ptr<SharedApp> shared;
};

// A window shell that records what it is asked; posted tasks run at once,
// or, while `hold_posts` is set (a busy main loop), when run_posted() runs them.
class FakeShell : public ShellApi {
 public:
  bool post_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex);
      ++posted;
      if (hold_posts) {
        held_posts.push_back(std::move(task));
        return true;
      }
    }
    task();
    return true;
  }
  // Runs the tasks posted while `hold_posts` was set; how many.
  std::size_t run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex);
      tasks.swap(held_posts);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }
  std::size_t posts_waiting() {
    std::lock_guard lock(mutex);
    return held_posts.size();
  }
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload.dump());
    return true;
  }
  bool emit_until_heard(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex);
      events_until_heard.emplace_back(event);
    }
    return emit(event, payload);
  }
  bool notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    notes.emplace_back(std::string(title), std::string(body));
    return true;
  }
  std::optional<std::string> pick_folder_blocking(std::string_view title, std::string_view start) override {
    std::unique_lock lock(mutex);
    picks.emplace_back(std::string(title), std::string(start));
    gate_cv.wait(lock, [&] { return !hold_picker; });
    return picked;
  }
  std::optional<std::string> pick_save_blocking(std::string_view title, std::string_view start, std::string_view name,
                                                std::string_view filter_name, std::string_view extension) override {
    std::lock_guard lock(mutex);
    saves.push_back({std::string(title), std::string(start), std::string(name), std::string(filter_name),
                     std::string(extension)});
    return save_as;
  }
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(uri);
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
  void exit(int code) override {
    std::lock_guard lock(mutex);
    exit_code = code;
  }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    return windows.contains(std::string(label));
  }
  void window_show(std::string_view label) override {
    std::lock_guard lock(mutex);
    windows[std::string(label)] = true;
  }
  void window_hide(std::string_view label) override {
    std::lock_guard lock(mutex);
    windows[std::string(label)] = false;
  }
  void window_close(std::string_view label) override {
    std::lock_guard lock(mutex);
    windows.erase(std::string(label));
  }
  bool window_open(std::string_view label, std::string_view page, std::string_view, int, int) override {
    std::lock_guard lock(mutex);
    windows[std::string(label)] = true;
    pages[std::string(label)].emplace_back(page);
    return true;
  }
  bool window_open_with(std::string_view label, std::string_view page, std::string_view title, int width, int height,
                        const WindowLook& look) override {
    {
      std::lock_guard lock(mutex);
      looks[std::string(label)] = look;
    }
    return window_open(label, page, title, width, height);
  }
  std::expected<void, std::string> tray_build(const std::vector<TrayEntry>& menu, std::string_view tooltip,
                                              const std::vector<std::uint8_t>& png) override {
    std::lock_guard lock(mutex);
    if (tray_error) return std::unexpected(*tray_error);
    tray_menu = menu;
    tray_tooltip = tooltip;
    tray_icon = png;
    return {};
  }
  void tray_set_tooltip(std::string_view tooltip) override {
    std::lock_guard lock(mutex);
    tray_tooltip = tooltip;
    ++tray_calls;
  }
  void tray_set_entry(const TrayEntry& entry) override {
    std::lock_guard lock(mutex);
    for (auto& e : tray_menu)
      if (e.id == entry.id) e = entry;
    ++tray_calls;
  }
  bool tray_set_icon(const std::vector<std::uint8_t>& png) override {
    std::lock_guard lock(mutex);
    tray_icon = png;
    ++tray_calls;
    return true;
  }
  bool tray_host_seen() override {
    std::lock_guard lock(mutex);
    return tray_host;
  }
  std::optional<std::string> appearance_name() override {
    std::lock_guard lock(mutex);
    ++appearance_reads;
    return appearance;
  }

  // Opens the folder chooser's gate (it blocks while hold_picker is set).
  void release_picker() {
    {
      std::lock_guard lock(mutex);
      hold_picker = false;
    }
    gate_cv.notify_all();
  }
  std::vector<std::string> opened_uris() {
    std::lock_guard lock(mutex);
    return opened;
  }

  std::mutex mutex;
  std::condition_variable gate_cv;
  int posted = 0;
  bool hold_posts = false;
  std::deque<std::function<void()>> held_posts;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> events_until_heard;  // also in `events`
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::pair<std::string, std::string>> picks;
  std::optional<std::string> picked;
  bool hold_picker = false;
  std::vector<std::vector<std::string>> saves;  // title, start, name, filter name, extension
  std::optional<std::string> save_as;           // the save dialog's answer
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  std::optional<int> exit_code;
  std::map<std::string, bool> windows;  // label -> shown
  std::map<std::string, std::vector<std::string>> pages;  // label -> every page it was pointed at
  std::map<std::string, WindowLook> looks;                // label -> the look it was made with
  std::optional<std::string> tray_error;
  bool tray_host = true;  // a status-notifier host on the desktop
  std::vector<TrayEntry> tray_menu;
  std::string tray_tooltip;
  std::vector<std::uint8_t> tray_icon;
  int tray_calls = 0;  // changes after the tray was built
  std::optional<std::string> appearance;
  int appearance_reads = 0;
};

}  // namespace tovlane::fakes
