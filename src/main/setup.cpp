#include "main/setup.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "interface/tray_model.hpp"
#include "main/handlers.hpp"
#include "main/monitor_thread.hpp"
#include "main/update_window.hpp"
#include "main/windows.hpp"
#include "posix/threads.hpp"
#include "updates/update.hpp"

namespace tovlane {

namespace {

// The outcome of the last install (the App locked): the marker's verdict is
// logged, the brake read and updated, and the update window's phase set.
std::optional<Splash> read_last_install(App& app, std::uint64_t t) {
  auto& record = app.update_record;
  const std::string& state = app.paths().state;
  const MarkerOutcome outcome = take_marker(state, record.running_version);
  for (const auto& line : marker_log_lines(outcome)) app.log(line);
  record.brake = read_brake(state, record.running_version);
  app.splash.reset();
  if (const auto* arrived = std::get_if<MarkerOutcome::Arrived>(&outcome.value)) {
    remove_state_file(state, BRAKE_FILE);
    record.brake.reset();
    app.splash = Splash::starting(arrived->to, t);
  } else if (const auto* failed = std::get_if<MarkerOutcome::NotInstalled>(&outcome.value)) {
    if (auto written = write_brake(state, failed->to, record); !written) {
      app.log("update: the brake was not written: " + written.error());
    }
    app.splash = Splash::failed(failed->from, failed->to, t);
  }
  return app.splash;
}

}  // namespace

std::expected<void, std::string> setup(SharedApp& shared, ShellApi& shell, TrayHandles& tray, LockState& lock,
                                       const SetupDeps& deps) {
  // A second launch of the program asks for the window (on the watcher's
  // thread). At most one showing waits for the main loop, however many
  // launches ask while it is busy.
  if (lock.lock_fd && deps.quit_watch != nullptr) {
    auto queued = std::make_shared<std::atomic<bool>>(false);
    deps.quit_watch->attach(shared, [&shell, queued] {
      if (queued->exchange(true)) return;
      const bool posted = shell.post_main([&shell, queued] {
        queued->store(false);
        show_main_window(shell);
      });
      if (!posted) queued->store(false);
    });
  }
  StatusSnapshot snap;
  bool show = false;
  std::optional<Splash> splash;
  {
    std::lock_guard guard(shared.mutex);
    auto& app = shared.app;
    splash = read_last_install(app, now_ms());
    const bool ready = app.ready();
    if (ready || app.secret_exists("pass-token")) app.supervisor.start();
    show = !(ready && app.config().open_hidden);
    if (app.config().keep_awake && deps.set_keep_awake) app.keep_awake_refused = !deps.set_keep_awake(true);
    snap = app.supervisor.status();
  }
  // Windows are shown without the App lock: nothing that talks to the display
  // runs under it (a display lost meanwhile ends in the orderly quit).
  if (show) show_main_window(shell);
  if (splash) show_update_window(shell, *splash);

  const auto menu = tray_menu(snap);
  const auto icon = tray_icon(snap);
  if (auto built = shell.tray_build(tray_entries(menu), tray_tooltip(snap), tray_icon_png(icon)); !built) {
    return std::unexpected(built.error());
  }
  {
    std::lock_guard guard(tray.mutex);
    if (!tray.built) {
      tray.built = true;
      tray.update_text = menu.items[3].text;
      tray.update_enabled = menu.items[3].enabled;
      tray.icon_name = icon;
    }
  }

  if (!deps.start_threads) return {};
  start_detached([&shared, &shell] {
    AppMonitor monitor(shared, shell);
    monitor_loop(monitor);
  });
  start_detached([&shared, &shell, &tray, ticker = deps.ticker]() mutable {
    Ticker(shared, shell, tray, std::move(ticker)).run();
  });
  start_detached([&shared, &shell] {
    std::this_thread::sleep_for(TRAY_HOST_WAIT);
    (void)shell.post_main([&shared, &shell] { on_tray_host_wait_over(shared, shell); });
  });
  return {};
}

}  // namespace tovlane
