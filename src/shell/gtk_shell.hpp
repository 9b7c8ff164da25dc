// The window shell on GTK 3 and WebKitGTK 4.1, behind the ShellApi seam.
//
// Windows by label, each showing one of the embedded pages served from the
// asset table under tovlane://app/ (with the content security policy on the
// pages); navigation anywhere else, new windows and permission requests are
// refused. Every page gets one injected object, window.__TOVLANE__:
//   invoke(cmd, args) -> Promise of the answer (rejects with the error text);
//   listen(event, cb) -> Promise of an unlisten function; cb gets {event, payload}
//     (the shell records one listener per event and page);
//   platform: "linux";
//   words: the platforms' words by platform name (platform_words_json), frozen;
//   home: the owner's home folder (HOME).
// Application commands go to ShellHandlers::command with the label of the
// window whose web view sent them; the shell's own commands ("shell:event.listen",
// "shell:event.unlisten", "shell:window.start_dragging",
// "shell:window.internal_toggle_maximize") are checked against the built-in
// permission set first. A press inside an element carrying the attribute
// data-tovlane-drag-region starts a window drag ("deep": anywhere inside it
// except on a control).
//
// No network connection leaves the pages: every http(s) request WebKit makes
// goes to a proxy that refuses it. Programs the opener starts get the
// environment without the variables the shell set for itself.
//
// The settings window ("main") draws no title bar: the page runs to the top
// edge and the window's close, minimise and maximise buttons float over its
// top bar (the drag region), on the side or sides the desktop's decoration
// layout puts them; the page is told how far in they reach at each side.
// Until its page paints, a window shows the page's own background.
//
// The settings window is made hidden at start; its web view, and with it
// WebKit's web and network processes, is made only the first time the window
// is shown, so an application whose window is never opened stays small.
// Hidden long enough, the window lets them go again, and a few seconds later
// the pages WebKit's libraries left resident in this process go back to the
// system.
//
// Also: the tray (SniTray), notifications (libnotify), native file choosers,
// the desktop's opener and the main loop.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "interface/assets.hpp"
#include "interface/shell_api.hpp"
#include "interface/shell_config.hpp"

namespace tovlane {

// The program's name and window class as the desktop sees them; the desktop
// entry in the application folder ("tovlane.desktop", written by the install
// rules) names the same class in its StartupWMClass.
inline constexpr char DESKTOP_ID[] = "tovlane";
inline constexpr char WINDOW_CLASS[] = "Tovlane";

class GtkShell final : public ShellApi {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread;
  // fails with a sentence when no display can be opened. Once per process,
  // before the first shell is made.
  static std::expected<void, std::string> open_display();

  // Main thread, after open_display. Makes the hidden settings window from
  // the configuration. `assets` must outlive the shell.
  GtkShell(const ShellConfig& config, std::span<const Asset> assets, ShellHandlers handlers);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Main thread: runs the main loop until exit(code) and returns the code.
  int run();

  bool post_main(std::function<void()> task) override;
  bool emit(std::string_view event, const nlohmann::json& payload) override;
  bool emit_until_heard(std::string_view event, const nlohmann::json& payload) override;
  bool notify(std::string_view title, std::string_view body) override;
  std::optional<std::string> pick_folder_blocking(std::string_view title, std::string_view start) override;
  std::optional<std::string> pick_save_blocking(std::string_view title, std::string_view start,
                                                std::string_view name, std::string_view filter_name,
                                                std::string_view extension) override;
  std::expected<void, std::string> open_uri(std::string_view uri) override;
  void exit(int code) override;

  bool window_exists(std::string_view label) override;
  void window_show(std::string_view label) override;
  void window_hide(std::string_view label) override;
  // Destroys the window at once; the close handler is not asked.
  void window_close(std::string_view label) override;
  // A second call for a label that exists points that window at the page
  // instead (a change of fragment alone does not reload it).
  bool window_open(std::string_view label, std::string_view page, std::string_view title, int width,
                   int height) override;
  bool window_open_with(std::string_view label, std::string_view page, std::string_view title, int width, int height,
                        const WindowLook& look) override;

  std::expected<void, std::string> tray_build(const std::vector<TrayEntry>& menu, std::string_view tooltip,
                                              const std::vector<std::uint8_t>& png) override;
  void tray_set_tooltip(std::string_view tooltip) override;
  void tray_set_entry(const TrayEntry& entry) override;
  bool tray_set_icon(const std::vector<std::uint8_t>& png) override;
  bool tray_host_seen() override;
  std::optional<std::string> appearance_name() override;

  // Main thread: whether the window is shown, and whether its page (web view)
  // has been made yet.
  bool window_visible(std::string_view label);
  bool window_has_page(std::string_view label);
  // Main thread: how many events the window's page listens for.
  std::size_t events_listened(std::string_view label);
  // Main thread: the bytes of mappings WebKit's pages were given back from,
  // over every time the last page went.
  std::size_t webkit_pages_returned() const;

  // The policy sent with every page: the base policy plus the hashes of the
  // injected scripts.
  const std::string& content_security_policy() const;
  // The scripts injected into every page, in order.
  static std::span<const std::string_view> injected_scripts();

  struct State;

 private:
  bool send_event(std::string_view event, const nlohmann::json& payload, bool hold);

  std::shared_ptr<State> state_;
};

}  // namespace tovlane
