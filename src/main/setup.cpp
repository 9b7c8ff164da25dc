#include "setup.hpp"

#include <memory>

#include "handlers.hpp"
#include "monitor_thread.hpp"
#include "posix/threads.hpp"
#include "tray_model.hpp"
#include "windows.hpp"

namespace tovlane {

std::expected<void, std::string> setup(SharedApp& shared, ShellApi& shell, TrayHandles& tray, LockState& lock,
                                       const SetupDeps& deps) {
  if (lock.lock_fd && deps.quit_watch != nullptr) deps.quit_watch->attach(shared);
  StatusSnapshot snap;
  bool show = false;
  {
    std::lock_guard guard(shared.mutex);
    auto& app = shared.app;
    const bool ready = app.ready();
    if (ready || app.secret_exists("pass-token")) app.supervisor.start();
    show = !(ready && app.config().open_hidden);
    if (app.config().keep_awake && deps.set_keep_awake) (void)deps.set_keep_awake(true);
    snap = app.supervisor.status();
  }
  // Windows are shown without the App lock: nothing that talks to the display
  // runs under it (a display lost meanwhile ends in the orderly quit).
  if (show) show_main_window(shell);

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
  start_detached([&shared, &shell, &tray] { Ticker(shared, shell, tray).run(); });
  return {};
}

}  // namespace tovlane
