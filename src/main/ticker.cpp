/*
 * Runs the periodic work on a thread apart from the main loop: a turn ticks the supervisor under
 * the App lock, then acts on the returned events with the lock released. Shell calls that touch
 * the tray or the appearance are posted to the main thread. The update, account and move steps
 * come last, since they take the App lock themselves. A turn that returns false ends the loop.
 */
#include "main/ticker.hpp"

#include <chrono>
#include <thread>

#include "interface/tray_model.hpp"
#include "main/handlers.hpp"

namespace tovlane {

void read_menu_bar_appearance(ShellApi& shell, const ThemeCell& cell) {
  const auto name = shell.appearance_name();
  if (!name) return;
  // A name containing "Dark" stores 2, any other name 1; with no name the cell keeps its last
  // value.
  cell->store(name->find("Dark") != std::string::npos ? 2 : 1);
}

bool Ticker::turn() {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(shared_.mutex);
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - shared_.app.started)
                                         .count());
  }
  if (!MACOS_QUIT.load()) {
    ThemeCell cell;
    {
      std::lock_guard lock(shared_.mutex);
      cell = shared_.app.theme_cell;
    }
    ShellApi* shell = &shell_;
    (void)shell_.post_main([shell, cell] { read_menu_bar_appearance(*shell, cell); });
  }

  std::vector<SupervisorEvent> events;
  {
    std::lock_guard lock(shared_.mutex);
    events = shared_.app.supervisor.tick();
    // Logged here under the lock already held, which is why the switch below ignores Log events.
    for (const auto& event : events) {
      if (event.kind == SupervisorEvent::Kind::Log) shared_.app.log(event.text);
    }
  }

  // Read again: the desktop may have begun ending the app during the tick, and
  // then its final-exit wait, not this thread, completes the quit.
  if (MACOS_QUIT.load()) {
    // Other events are dropped here, and turns go on until ReadyToQuit arrives.
    for (const auto& event : events) {
      if (event.kind == SupervisorEvent::Kind::ReadyToQuit) {
        mark_stopped();
        return false;
      }
    }
    return true;
  }

  bool changed = false;
  for (const auto& event : events) {
    switch (event.kind) {
      case SupervisorEvent::Kind::Changed:
        changed = true;
        break;
      case SupervisorEvent::Kind::TunnelDown:
        (void)shell_.notify("Tovlane", event.text + " is unreachable from the internet");
        break;
      case SupervisorEvent::Kind::ReadyToQuit:
        // Children are stopped before the stop is marked and the main loop told to exit; later
        // events of this tick are skipped.
        final_stop(shared_);
        mark_stopped();
        shell_.exit(0);
        return false;
      case SupervisorEvent::Kind::Stopped:
        on_stopped(now);
        break;
      case SupervisorEvent::Kind::Log:
        break;
    }
  }
  if (changed) {
    refresh_tray();
    emit_changed(shell_);
  }
  update_steps(now);
  account_listing_step(now);
  move_step();
  return true;
}

void Ticker::refresh_tray() {
  StatusSnapshot snap;
  {
    std::lock_guard lock(shared_.mutex);
    snap = shared_.app.supervisor.status();
  }
  // The tray belongs to the main thread; the remembered values are only
  // touched there, with the App lock released.
  ShellApi* shell = &shell_;
  TrayHandles* tray = &tray_;
  (void)shell_.post_main([shell, tray, snap] {
    std::lock_guard lock(tray->mutex);
    if (!tray->built) return;
    shell->tray_set_tooltip(tray_tooltip(snap));
    const auto menu = tray_menu(snap);
    shell->tray_set_entry(tray_entry(menu.items[0]));
    shell->tray_set_entry(tray_entry(menu.items[2]));
    const auto& update = menu.items[3];
    if (update.text != tray->update_text || update.enabled != tray->update_enabled) {
      shell->tray_set_entry(tray_entry(update));
      tray->update_text = update.text;
      tray->update_enabled = update.enabled;
    }
    const auto icon = tray_icon(snap);
    // The name is remembered only once the icon was set, so a failed attempt is repeated at the
    // next refresh.
    if (icon != tray->icon_name && shell->tray_set_icon(tray_icon_png(icon))) tray->icon_name = icon;
  });
}

void Ticker::run() {
  while (turn()) std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
}

}  // namespace tovlane
