/*
 * Turns tray, window and quit events into requests on the shared App. Quit paths only ask the
 * supervisor to stop; on_final_exit also drives that stop itself, ticking until STOP_STATE says
 * stopped or the budget runs out. The App's mutex is released before windows are shown or events
 * emitted.
 */
#include "main/handlers.hpp"

#include "base/platform_words.hpp"
#include "commands/app.hpp"
#include "interface/tray_model.hpp"
#include "main/windows.hpp"

namespace tovlane {

void quit_from_outside(SharedApp& shared) {
  std::lock_guard lock(shared.mutex);
  shared.app.log("supervisor: quit asked for from another process");
  shared.app.request_quit();
}

void final_stop(SharedApp& shared) {
  // A copy pass still running ends with the app.
  std::lock_guard lock(shared.mutex);
  reset_move_state(shared.app.move);
}

void on_exit_requested(SharedApp& shared) {
  std::lock_guard lock(shared.mutex);
  shared.app.log("supervisor: quit requested");
  shared.app.request_quit();
}

// When the stop has already happened this returns at once, without a new quit request or
// final_stop.
void on_final_exit(SharedApp& shared, std::chrono::milliseconds budget) {
  {
    std::lock_guard stop(STOP_STATE.mutex);
    if (STOP_STATE.stopped) return;
  }
  MACOS_QUIT.store(true);
  {
    std::lock_guard lock(shared.mutex);
    shared.app.log("supervisor: quit asked for by " + std::string(platform_words().system));
    shared.app.request_quit();
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    bool ready = false;
    {
      std::lock_guard lock(shared.mutex);
      for (const auto& event : shared.app.supervisor.tick()) {
        if (event.kind == SupervisorEvent::Kind::Log) shared.app.log(event.text);
        if (event.kind == SupervisorEvent::Kind::ReadyToQuit) ready = true;
      }
    }
    // Called with neither mutex held; the flag is then read under STOP_STATE's own mutex, so the
    // two locks are not nested here.
    if (ready) mark_stopped();
    std::unique_lock stop(STOP_STATE.mutex);
    if (STOP_STATE.stopped) break;
    // Tested after a tick, so even a zero budget gives the supervisor one turn.
    if (std::chrono::steady_clock::now() >= deadline) {
      stop.unlock();
      std::lock_guard lock(shared.mutex);
      shared.app.log("supervisor: " + std::string(platform_words().system) +
                     "'s quit outlasted the stop budget; ending anyway.");
      break;
    }
    // Releases the mutex while waiting and can wake early on the signal. A last wait begun just
    // before the deadline may overrun it by about 500 ms.
    STOP_STATE.signal.wait_for(stop, std::chrono::milliseconds(500));
  }
  final_stop(shared);
}

void on_tray_menu(SharedApp& shared, ShellApi& shell, std::string_view id) {
  if (id == "open") {
    (void)open_place(shared, shell, "public");
  } else if (id == "open-local") {
    (void)open_place(shared, shell, "local");
  } else if (id == "settings") {
    show_main_window(shell);
    emit_show_settings(shell);
  } else if (id == "update") {
    StatusSnapshot snap;
    {
      std::lock_guard lock(shared.mutex);
      snap = shared.app.supervisor.status();
    }
    // The status may have changed since the menu was drawn, so the click is judged by a fresh
    // snapshot and dropped if the item is now disabled.
    if (!update_menu_item(snap).enabled) return;
    if (snap.ready_to_install) {
      std::lock_guard lock(shared.mutex);
      shared.app.ask_for_install();
    } else {
      {
        std::lock_guard lock(shared.mutex);
        shared.app.request_update_check();
      }
      show_main_window(shell);
      emit_show_settings(shell);
    }
    emit_changed(shell);
  } else if (id == "quit") {
    std::lock_guard lock(shared.mutex);
    shared.app.log("supervisor: quit requested");
    shared.app.request_quit();
  }
}

void on_tray_activate(ShellApi& shell) { show_main_window(shell); }

void on_tray_host_wait_over(SharedApp& shared, ShellApi& shell) {
  if (shell.tray_host_seen()) return;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.app.supervisor.quitting) return;
    shared.app.log("tray: no status-notifier host on this desktop; open Tovlane again to show its window");
  }
  show_main_window(shell);
}

// The update window may really close, and the flag records it; a window with another label has its
// close prevented and the main window is hidden.
bool on_close_requested(ShellApi& shell, std::string_view label) {
  if (label == "update") {
    UPDATE_WINDOW_CLOSED.store(true);
    return false;
  }
  hide_main_window(shell);
  return true;
}

}  // namespace tovlane
