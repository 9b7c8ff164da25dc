// What the application logic asks of the window shell: main-thread tasks,
// windows, the tray, events to the pages, notifications, dialogs, the system
// opener and the event loop's end. The GTK shell implements it; tests use a
// recording fake. Calls marked "main thread" must be made there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlane {

// One tray menu entry as the shell shows it.
struct TrayEntry {
  std::string id;  // "open", "open-local", "settings", "update", "quit"
  std::string text;
  bool enabled = true;
};

// How a window made by window_open_with looks beyond its size; the defaults
// are an ordinary window.
struct WindowLook {
  bool resizable = true;
  bool decorated = true;  // title bar and frame
  bool always_on_top = false;
  bool take_focus = true;  // focused when it opens
  std::optional<std::uint32_t> background;  // 0xRRGGBB, for the window and its page
};

// The answer to one page command: a JSON result (its keys in the order given)
// or an error text. May be called from any thread, exactly once.
using Reply = std::function<void(std::expected<nlohmann::ordered_json, std::string>)>;

// What the shell calls back into the application. Every handler runs on the
// main thread. `label` is the calling window's label as the shell knows it
// (from the web view that sent the call), never taken from the page.
struct ShellHandlers {
  std::function<void(std::string label, std::string name, nlohmann::json args, Reply reply)> command;
  // A window's close button: true when the close is prevented (the window hides instead).
  std::function<bool(std::string_view label)> close_requested;
  std::function<void(std::string_view id)> tray_menu;
  // A left click (Activate) on the tray icon.
  std::function<void()> tray_activate;
  // The display went away (the desktop session ends). Runs on the main thread,
  // which never returns to the event loop; the process exits with status 0
  // once it returns. None: the process exits at once.
  std::function<void()> display_lost;
};

class ShellApi {
 public:
  virtual ~ShellApi() = default;

  // Any thread: runs the task on the main thread soon; false when it cannot be posted.
  virtual bool post_main(std::function<void()> task) = 0;
  // Any thread: sends an event to every page listening; false when it could not be sent.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Any thread: emit, and a window whose page does not listen for the event
  // yet keeps the last such event and gets it once its page listens.
  virtual bool emit_until_heard(std::string_view event, const nlohmann::json& payload) {
    return emit(event, payload);
  }
  // Any thread: a desktop notification (the body is shown as plain text).
  virtual bool notify(std::string_view title, std::string_view body) = 0;
  // Any thread but the main one: a native folder chooser; blocks until chosen or cancelled.
  virtual std::optional<std::string> pick_folder_blocking(std::string_view title, std::string_view start) = 0;
  // Any thread but the main one: a native save dialog proposing `name`, with
  // one filter (`filter_name`, files ending ".<extension>"); the chosen path or none.
  virtual std::optional<std::string> pick_save_blocking(std::string_view title, std::string_view start,
                                                        std::string_view name, std::string_view filter_name,
                                                        std::string_view extension) = 0;
  // Any thread: opens a folder or a web address with the desktop's default handler.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
  // Any thread: ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;

  // Main thread: windows by label ("main", "update").
  virtual bool window_exists(std::string_view label) = 0;
  virtual void window_show(std::string_view label) = 0;  // shows, unminimizes and focuses
  virtual void window_hide(std::string_view label) = 0;
  virtual void window_close(std::string_view label) = 0;
  // Main thread: makes a window that loads one of the app's pages (with a fragment).
  virtual bool window_open(std::string_view label, std::string_view page, std::string_view title, int width,
                           int height) = 0;
  // Main thread: window_open with a look of its own (the update window's).
  // A shell that cannot change the look opens an ordinary window.
  virtual bool window_open_with(std::string_view label, std::string_view page, std::string_view title, int width,
                                int height, const WindowLook& look) {
    (void)look;
    return window_open(label, page, title, width, height);
  }

  // Main thread: the tray (built once, then only its texts, states and icon change).
  virtual std::expected<void, std::string> tray_build(const std::vector<TrayEntry>& menu, std::string_view tooltip,
                                                      const std::vector<std::uint8_t>& png) = 0;
  virtual void tray_set_tooltip(std::string_view tooltip) = 0;
  virtual void tray_set_entry(const TrayEntry& entry) = 0;
  virtual bool tray_set_icon(const std::vector<std::uint8_t>& png) = 0;
  // Main thread: whether a host for the tray (a status-notifier watcher) has
  // been on the desktop since the tray was built; without one the tray icon
  // shows nowhere.
  virtual bool tray_host_seen() = 0;
  // Main thread: the name of the desktop's appearance ("Dark" or "Light"), none when unknown.
  virtual std::optional<std::string> appearance_name() = 0;
};

}  // namespace tovlane
