/*
 * Turns quit requests, tray choices and window closes into requests on the shared App, whose mutex
 * is held for short stretches and released before a window is shown or the page is told. The plain
 * quit paths log and call request_quit; on_final_exit also ticks the supervisor itself until
 * STOP_STATE reports the stop or the budget runs out, then hands over to final_stop. That last
 * step waits for a restore before it resets the move state. No function here holds the App mutex
 * and the STOP_STATE mutex at once.
 */
#include "main/handlers.hpp"

#include <optional>
#include <thread>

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

namespace {

// How often the quit looks whether the restore has ended.
constexpr std::chrono::milliseconds RESTORE_LOOK{50};
// How long a cut restore's run gets to be killed and reaped.
constexpr std::chrono::seconds RESTORE_CUT_WAIT{10};

// The restore runs the server in a process group of its own, which the app's
// end would leave running on a folder it is still replacing.
void wait_for_restore(SharedApp& shared, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline;
  std::optional<Clock::time_point> cut_at;
  {
    std::lock_guard lock(shared.mutex);
    App& app = shared.app;
    if (!app.restoring) return;
    // Time already spent since the quit was asked for counts: with a 63 s budget and a quit asked
    // for 60 s ago, 3 s remain. With no recorded quit time the full budget starts now.
    deadline = app.quit_asked_at.value_or(Clock::now()) + budget;
    app.log("restore: the quit waits for the restore to finish");
  }
  for (;;) {
    {
      // Locked afresh on each look and released before the sleep, so other threads can take the
      // App between looks.
      std::lock_guard lock(shared.mutex);
      App& app = shared.app;
      if (!app.restoring) return;
      const auto now = Clock::now();
      // cut_at makes this a one-time step. It also starts the second limit, so a restore that
      // ignores the stop holds the exit for about 10 s past the deadline.
      if (!cut_at && now >= deadline) {
        app.log("restore: the quit's stop budget is spent; ending the restore's run");
        app.restore_cut.request_stop();
        cut_at = now;
      }
      if (cut_at && now >= *cut_at + RESTORE_CUT_WAIT) {
        app.log("restore: its run did not end when told to; the app ends anyway");
        return;
      }
    }
    std::this_thread::sleep_for(RESTORE_LOOK);
  }
}

}  // namespace

void final_stop(SharedApp& shared, std::chrono::milliseconds budget) {
  // Runs before the lock below because it takes the same non-recursive mutex itself; the other
  // order would deadlock.
  wait_for_restore(shared, budget);
  // A copy pass still running ends with the app.
  std::lock_guard lock(shared.mutex);
  reset_move_state(shared.app.move);
}

void on_exit_requested(SharedApp& shared) {
  std::lock_guard lock(shared.mutex);
  shared.app.log("supervisor: quit requested");
  shared.app.request_quit();
}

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
    if (ready) mark_stopped();
    std::unique_lock stop(STOP_STATE.mutex);
    if (STOP_STATE.stopped) break;
    // Tested after the stopped flag, so a stop that completes on the last turn is not logged as
    // outlasting the budget.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Released before the App mutex is taken, which keeps the two locks from nesting.
      stop.unlock();
      std::lock_guard lock(shared.mutex);
      shared.app.log("supervisor: " + std::string(platform_words().system) +
                     "'s quit outlasted the stop budget; ending anyway.");
      break;
    }
    // A signal ends the pause early. An early or spurious wake does no harm, as the loop ticks and
    // tests again.
    STOP_STATE.signal.wait_for(stop, std::chrono::milliseconds(500));
  }
  final_stop(shared, budget);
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
      // A copy taken under the lock, so the checks below work on one consistent status without
      // holding the App.
      snap = shared.app.supervisor.status();
    }
    // The menu on screen can lag behind the status, so a click on an item that is now disabled
    // does nothing.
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
    // A quit under way must not bring the window back.
    if (shared.app.supervisor.quitting) return;
    shared.app.log("tray: no status-notifier host on this desktop; open Tovlane again to show its window");
  }
  show_main_window(shell);
}

bool on_close_requested(ShellApi& shell, std::string_view label) {
  // The update window may really close, and the flag records it. For any other label the main
  // window is hidden and the close prevented, so the app keeps running.
  if (label == "update") {
    UPDATE_WINDOW_CLOSED.store(true);
    return false;
  }
  hide_main_window(shell);
  return true;
}

}  // namespace tovlane
