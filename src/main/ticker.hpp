// The ticker: every 500 ms it ticks the supervisor and acts on what the tick
// reports (log lines, the tunnel notification, the end of a stop for an
// install or a quit), refreshes the tray when the status changed, runs the
// self-update (download result, update step, update window) and tells the
// settings page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "admin/busy.hpp"
#include "base/one_message_channel.hpp"
#include "interface/shell_api.hpp"
#include "main/account_listing.hpp"
#include "posix/threads.hpp"
#include "state/app.hpp"
#include "updates/updater.hpp"

namespace tovlane {

inline constexpr std::uint64_t TICK_MS = 500;

// What the tray last showed, kept so that unchanged items are not touched.
struct TrayHandles {
  std::mutex mutex;
  bool built = false;
  std::string update_text;
  bool update_enabled = false;
  std::string icon_name;
};

// Takes the server command under the App lock, then asks whether the server
// is busy with the lock released.
Busy probe_quiet_moment(SharedApp& shared);

// What the ticker's update steps use besides the App.
struct TickerDeps {
  // The updater; none when this build cannot update itself.
  std::shared_ptr<UpdatePlugin> updater;
  // The quiet-moment probe, run with the App lock released.
  std::function<Busy(SharedApp&)> probe_quiet = probe_quiet_moment;
  // Starts the download's thread; false (the function dropped unrun) when it
  // could not be made.
  std::function<bool(std::function<void()>)> start_thread = [](std::function<void()> fn) {
    return try_start_detached(std::move(fn));
  };
};

using DownloadResult = std::expected<Installer, std::string>;

class Ticker {
 public:
  Ticker(SharedApp& shared, ShellApi& shell, TrayHandles& tray, TickerDeps deps = {})
      : shared_(shared), shell_(shell), tray_(tray), deps_(std::move(deps)) {}
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // One turn; false when the ticker is done (the quit was reported).
  bool turn();
  // Turns every TICK_MS until done.
  void run();
  // Whether an account listing was started and its answer not yet taken in
  // by a turn.
  bool listing_under_way() const { return listing_.channel != nullptr; }

 private:
  void refresh_tray();
  // The download result, the update step and the update window's step.
  void update_steps(std::uint64_t now);
  // The update step proper; `handled` when a download result came this turn.
  void update_step(std::uint64_t now, bool handled);
  void start_install(std::uint64_t now, const std::string& version);
  void start_download(const std::string& version);
  void run_check(std::uint64_t now);
  // Requested when the app quits: ends a check or a download under way.
  std::stop_token quit_token();
  // A stop finished: the install it waited for goes on.
  void on_stopped(std::uint64_t now);
  // Installs the installer in hand; on success the process is replaced.
  void install_update(std::uint64_t now);
  // After a refused or failed install: the update window turns to failed.
  void show_install_failed();
  // The update window's phase, once a turn.
  void update_window_step();
  // Starts the application's own listing of the server's accounts while none is known.
  void account_listing_step(std::uint64_t now);
  // Advances a running storage move.
  void move_step();

  SharedApp& shared_;
  ShellApi& shell_;
  TrayHandles& tray_;
  AccountListing listing_;
  TickerDeps deps_;
  std::optional<Installer> installer_;  // the verified download of one update
  std::optional<OneMessageChannel<DownloadResult>> download_;  // while a download runs
  // Ready once the main loop has shown the update window's installing page:
  // the install waits for it (a while at most), so the window shows the
  // install before the new build takes the process's place.
  std::shared_future<void> install_shown_;
};

// Main thread: reads the desktop's appearance into the shared cell.
void read_menu_bar_appearance(ShellApi& shell, const ThemeCell& cell);

}  // namespace tovlane
