// The ticker: every 500 ms it ticks the supervisor and acts on what the tick
// reports (log lines, the tunnel notification, the end of a quit), refreshes
// the tray when the status changed and tells the settings page.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "account_listing.hpp"
#include "app.hpp"
#include "shell_api.hpp"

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

class Ticker {
 public:
  Ticker(SharedApp& shared, ShellApi& shell, TrayHandles& tray) : shared_(shared), shell_(shell), tray_(tray) {}
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // One turn; false when the ticker is done (the quit was reported).
  bool turn();
  // Turns every TICK_MS until done.
  void run();

 private:
  void refresh_tray();
  // The download result, the update step and the update window's step.
  void update_steps(std::uint64_t now);
  // Starts the application's own listing of the server's accounts while none is known.
  void account_listing_step(std::uint64_t now);
  // Advances a running storage move.
  void move_step();

  SharedApp& shared_;
  ShellApi& shell_;
  TrayHandles& tray_;
  AccountListing listing_;
};

// Main thread: reads the desktop's appearance into the shared cell.
void read_menu_bar_appearance(ShellApi& shell, const ThemeCell& cell);

}  // namespace tovlane
