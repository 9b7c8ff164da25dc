#include "main/startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/desktop_entry.hpp"
#include "app/logs.hpp"
#include "app/paths.hpp"
#include "base/blocking_pool.hpp"
#include "base/files.hpp"
#include "commands/app.hpp"
#include "interface/assets.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "main/handlers.hpp"
#include "main/quit_watch.hpp"
#include "main/setup.hpp"
#include "main/ticker.hpp"
#include "main/update_window.hpp"
#include "posix/host.hpp"
#include "posix/inherited_children.hpp"
#include "posix/instance_lock.hpp"
#include "posix/spawn.hpp"
#include "posix/system_clock.hpp"
#include "posix/system_probe.hpp"
#include "posix/threads.hpp"
#include "shell/desktop_folders.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/keep_awake.hpp"
#include "shell/secret_service.hpp"
#include "state/app.hpp"
#include "storage/move.hpp"
#include "storage/storage.hpp"
#include "supervision/gpu.hpp"
#include "updates/updater.hpp"

namespace tovlane {
namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8u << 20;

int fatal(const std::string& text) {
  std::fprintf(stderr, "Tovlane could not start: %s\n", text.c_str());
  return 0;
}

// The updater of this build: its endpoints and key, the application folder
// it replaces and the executable it restarts.
UpdaterSettings updater_settings(const ShellConfig& config, const AppPaths& paths) {
  UpdaterSettings s;
  const auto& updater = config.plugins["updater"];
  for (const auto& endpoint : updater["endpoints"]) s.endpoints.push_back(endpoint.get<std::string>());
  s.pubkey = updater["pubkey"].get<std::string>();
  s.running_version = config.version;
  s.ca_file = config.update_ca_file;
  s.app_dir = paths.exe_dir;
  if (auto exe = own_executable_path()) s.exe_name = exe->substr(exe->rfind('/') + 1);
  s.temp_dir = paths.state;
  return s;
}

}  // namespace

std::optional<std::string> remove_leftovers(ProcessHost& host, CredentialStore& credentials, const AppPaths& paths,
                                            bool lock_held) {
  // A copy pass a killed run left going would write the move files again.
  std::optional<std::string> ended;
  if (lock_held) ended = end_left_pass(host, paths.state, server_program(paths));
  (void)drop_next_keys(credentials);
  remove_move_files(paths.state);
  ::unlink(join_path(paths.state, "copy.manifest").c_str());
  ::unlink(join_path(paths.state, "copy.stop").c_str());
  return ended;
}

int run_app(int argc, char** argv, const BuildSettings& build, const SetupSettings& provider_setup) {
  ::signal(SIGPIPE, SIG_IGN);
  UPDATE_WINDOW_TRACE.store(build.trace_update_window);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tovlane %s\n", build.version.c_str());
    return 0;
  }

  auto first_paths = AppPaths::from_home(read_desktop_folders(), own_executable_path());
  if (!first_paths) return fatal(first_paths.error());

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quit") == 0) {
      request_running_instance_quit(first_paths->state);
      return 0;
    }
    // Restarted into a new build: what the old build left running goes first.
    if (std::strcmp(argv[i], AFTER_UPDATE_ARG) == 0) (void)end_inherited_children(std::chrono::seconds(1));
  }

  auto lock = take_instance_lock(first_paths->state);
  // Opening the app again while it runs shows the running one's window.
  if (lock.outcome == LockOutcome::Busy) {
    request_running_instance_reopen(first_paths->state);
    return 0;
  }
  // From here on a quit request is heard, even while start-up stalls.
  std::optional<QuitWatch> quit_watch;
  if (lock.state.lock_fd) quit_watch.emplace(lock.state.pipe_read.get());

  ShellConfig shell_config;
  run_and_join([&] { shell_config = build_shell_config(build); }, CONFIG_THREAD_STACK);
  const bool can_update = updates_possible(shell_config);

  auto paths = AppPaths::from_home(read_desktop_folders(), own_executable_path());
  if (!paths) return fatal(paths.error());

  for (const auto* dir : {&paths->data, &paths->scratch, &paths->state, &paths->logs, &paths->capture}) {
    if (auto made = make_dirs(*dir); !made) return fatal("could not make the data folders: " + made.error());
  }

  auto config = load_config_file(paths->config_file);
  if (!config) return fatal(config.error().text());

  auto log = LogFile::open(paths->logs);
  if (!log) return fatal(log.error());
  (void)log->append("tovlane: starting");
  if (auto entry = refresh_desktop_entry(paths->exe_dir); !entry) {
    (void)log->append("tovlane: the desktop entry could not be written: " + entry.error());
  }

  auto [gpu, hardware] = probe_encoder(paths->exe_dir);
  (void)log->append("gpu: " + gpu.text());

  auto theme_cell = std::make_shared<std::atomic<std::uint8_t>>(0);
  Platform platform{
      .host = std::make_unique<PosixHost>(),
      .clock = std::make_unique<SystemClock>(),
      .probe = std::make_unique<SystemProbe>(),
      .credentials = std::make_unique<Cached>(std::make_unique<SecretServiceKeyring>()),
      .theme = std::make_unique<PushedTheme>(theme_cell),
  };
  if (auto ended = remove_leftovers(*platform.host, *platform.credentials, *paths, lock.outcome == LockOutcome::Held)) {
    (void)log->append(*ended);
  }

  Supervisor supervisor(std::move(*config), *paths, hardware, std::move(platform));
  // Without the lock a first instance may be running: its servers are not stale.
  supervisor.ends_stale = lock.outcome == LockOutcome::Held;
  auto shared = std::make_unique<SharedApp>(App(std::move(supervisor), std::move(*log), hardware,
                                                std::make_unique<PosixSpawner>(), theme_cell, can_update, gpu));
  shared->app.update_record.running_version = shell_config.version;
  TickerDeps ticker;
  if (can_update) ticker.updater = std::make_shared<BuiltUpdatePlugin>(updater_settings(shell_config, *paths));

  shared->app.setup_settings = provider_setup;

  // The window shell, its handlers and the setup step.
  if (auto display = GtkShell::open_display(); !display) return fatal(display.error());
  BlockingPool pool;
  TrayHandles tray;
  std::unique_ptr<GtkShell> shell;
  std::optional<CommandContext> commands;
  ShellHandlers handlers{
      .command = [&](std::string label, std::string name, nlohmann::json args,
                     Reply reply) { handle_command(*commands, std::move(label), std::move(name), std::move(args),
                                                   std::move(reply)); },
      .close_requested = [&](std::string_view label) { return on_close_requested(*shell, label); },
      .tray_menu = [&](std::string_view id) { on_tray_menu(*shared, *shell, id); },
      .tray_activate = [&] { on_tray_activate(*shell); },
      // The session's end as the display closing: children stopped in order
      // without GTK (the ticker and the supervisor need none).
      .display_lost = [&] { on_final_exit(*shared); },
  };
  shell = std::make_unique<GtkShell>(shell_config, asset_table(), std::move(handlers));
  commands.emplace(CommandContext{*shared, *shell, pool, set_keep_awake, shell_config.version});
  if (auto ready = setup(*shared, *shell, tray, lock.state, SetupDeps{.set_keep_awake = set_keep_awake, .quit_watch = quit_watch ? &*quit_watch : nullptr, .ticker = std::move(ticker)}); !ready) {
    return fatal(ready.error());
  }
  const int code = shell->run();
  // The lock dies with the process; the pool's threads may still hold a hung
  // job, so the process ends here without waiting for them.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tovlane
