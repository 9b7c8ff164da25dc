// Private to the window shell's own source files: nothing outside
// src/shell/ includes it, and the names below are no part of the shell's face.
//
// GtkShell's state is shared by the pieces the shell is cut into (windows and
// their pages, the bridge to the pages, the native dialogs, the release of
// hidden pages), so it is declared once here with the window record and the
// small helpers every piece calls; each piece defines its own members.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "interface/assets.hpp"
#include "interface/permissions.hpp"
#include "interface/repeated_answer.hpp"
#include "interface/shell_config.hpp"
#include "shell/color_scheme.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/sni_tray.hpp"
#include "shell/webkit_api.hpp"

namespace tovlane {

// The shell's pieces name these unqualified (`using namespace shell_private;`).
namespace shell_private {

using nlohmann::json;

// The variables the shell set in its own environment for itself; programs it
// starts for the owner get the environment without them.
inline std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

// The name of the script-message channel between the pages and the shell.
inline constexpr const char* CHANNEL = "tovlane";

// WebKit's functions; only called once a page exists, so after a successful load.
inline const WebKitApi& wk() { return **webkit_api(); }

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Whether GTK's settings ask for the dark palette, as WebKit reads them for
// the pages' prefers-color-scheme: the dark preference, or a dark theme.
inline bool gtk_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const std::unique_ptr<char, GFree> owned(theme);
  if (prefer_dark != FALSE) return true;
  if (!owned) return false;
  const std::unique_ptr<char, GFree> lower(g_ascii_strdown(owned.get(), -1));
  return std::string_view(lower.get()).find("dark") != std::string_view::npos;
}

inline std::string error_text(GError* e, std::string_view fallback) {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback);
}

// Runs a task on the main loop's context soon (never synchronously, even when
// called there). Safe from any thread.
inline void post_to_main(std::function<void()> task) {
  auto holder = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& fn = *static_cast<std::function<void()>*>(data);
        try {
          fn();
        } catch (...) {
          std::fprintf(stderr, "tovlane shell: a main-thread task failed\n");
        }
        return G_SOURCE_REMOVE;
      },
      holder.release(),
      [](gpointer data) { std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data)); });
}

inline std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The asset key of an app page reference ("update.html#s=x" -> "/update.html").
inline std::string page_key(std::string_view page) {
  page = page.substr(0, page.find_first_of("#?"));
  while (page.starts_with('/')) page.remove_prefix(1);
  return "/" + std::string(page);
}

inline bool is_app_page(std::string_view uri) { return uri.starts_with(APP_PAGE_ROOT); }

// The script that hands an event to the page's listeners (throws when the
// payload cannot be written as JSON).
inline std::string event_script(std::string_view event, const json& payload) {
  return "window.__TOVLANE__&&window.__TOVLANE__.__dispatch(" + dump_json(std::string(event)) + "," +
         dump_json(payload) + ");";
}

// What the shell asks a hidden window's page before letting it go, and the
// event that brings a screen forward.
inline constexpr std::string_view RELEASE_EVENT = "tovlane://release";
inline constexpr std::string_view SHOW_EVENT = "tovlane://show";

// One answer to one page call (bridge.cpp).
class ReplyBox;
// A native chooser's answer, and the one filter of a save dialog (dialogs.cpp).
struct Pick;
struct ChooserFilter;

// One window and, once shown, its page.
struct ShellWindow {
  GtkShell::State* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK as a toplevel
  GtkContainer* holder = nullptr; // where the view goes: the window, or the overlay under its buttons
  WebKitWebView* view = nullptr;  // a child of holder, made on first show
  WebKitUserContentManager* content = nullptr;
  std::string uri;                          // the page the view loads when it is made
  std::optional<std::uint32_t> background;  // 0xRRGGBB behind the page, when the window names one
  std::unique_ptr<GtkCssProvider, GObjectUnref> ground_css;  // the window's own background
  GtkWidget* buttons_start = nullptr;  // the settings window's buttons over its page, at each side
  GtkWidget* buttons_end = nullptr;
  std::string button_room;  // the style sheet last given the page for them
  bool destroyed = false;
  int crash_reloads = 0;
  guint release_timer = 0;  // counts down while the window is hidden with its page
  bool loading = false;     // the page is being loaded
  bool asking = false;      // a question to the page is on its way
  bool released = false;    // the page was let go while the window was hidden
  std::string screen;       // the screen a page made again shows: the released page's, or one asked for since
  guint reveal_timer = 0;   // while a page made again paints before its window shows
  gint64 reveal_deadline = 0;
  // The events this page listens for (the bridge asks once per event).
  std::set<std::string, std::less<>> listening;
  // By event: the last call of an event that must be heard, kept until the
  // page listens for it (a page made by the show that sent it is not
  // listening yet).
  std::map<std::string, std::string, std::less<>> held;
  // The settings page's picture as last sent in full (shared with the replies
  // on their way, which may outlive the window).
  std::shared_ptr<RepeatedAnswer> picture = std::make_shared<RepeatedAnswer>();

  ShellWindow() = default;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow() {
    if (buttons_start != nullptr) {
      if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
    }
    if (release_timer != 0) g_source_remove(release_timer);
    if (reveal_timer != 0) g_source_remove(reveal_timer);
    if (content != nullptr) {
      g_signal_handlers_disconnect_by_data(content, this);
      wk().webkit_user_content_manager_unregister_script_message_handler(content, CHANNEL);
    }
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      if (!destroyed) gtk_widget_destroy(GTK_WIDGET(window));
    }
    if (content != nullptr) g_object_unref(content);
  }
};

}  // namespace shell_private

// Main thread, but for the few members that say otherwise. Callbacks that GTK
// or WebKit hold reach it through a weak reference or their window's record.
struct GtkShell::State : std::enable_shared_from_this<GtkShell::State> {
  ShellConfig config;
  std::span<const Asset> assets;
  ShellHandlers handlers;
  std::string csp;
  PermissionSet permissions;
  std::thread::id main_thread = std::this_thread::get_id();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> exit_code{0};

  WebKitWebContext* context = nullptr;
  guint page_return_timer = 0;  // set while the last page's going waits to give WebKit's pages back
  std::size_t pages_returned = 0;  // bytes of WebKit's mappings given back so far
  UniqueFd refusing_port;  // bound to a loopback port, never listening
  std::map<std::string, std::unique_ptr<shell_private::ShellWindow>, std::less<>> windows;

  GDBusConnection* session_bus = nullptr;
  std::unique_ptr<SniTray> tray;
  std::unique_ptr<ColorSchemeWatch> color_scheme;  // made on the first reading of the appearance
  bool notify_ready = false;

  std::mutex picks_mutex;
  std::vector<std::shared_ptr<shell_private::Pick>> picks;
  bool loop_over = false;
  // Main thread: the chooser on the screen, if any. The owner answers one
  // dialog at a time; a pick asked for meanwhile opens nothing.
  GtkNativeDialog* open_dialog = nullptr;

  ~State();

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Main thread: the session bus, connected on first use.
  std::expected<GDBusConnection*, std::string> bus();

  shell_private::ShellWindow* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // --- windows and their pages (page_windows.cpp) ---------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data);
  void ensure_context();
  void refuse_network();
  void make_view(shell_private::ShellWindow& w);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_show(GtkWidget*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  shell_private::ShellWindow& make_window(std::string_view label, std::string_view title, int width, int height);
  void paint_ground(shell_private::ShellWindow& w);

  // --- the settings window's buttons over its page (window_buttons.cpp) -----

  static void overlay_title_bar(shell_private::ShellWindow& w);
  static void place_window_buttons(shell_private::ShellWindow& w);
  static void on_decoration_layout(GObject*, GParamSpec*, gpointer data);
  static void on_buttons_allocated(GtkWidget*, GdkRectangle*, gpointer data);
  static void tell_button_room(shell_private::ShellWindow& w);
  void point_at(shell_private::ShellWindow& w, std::string uri);

  // --- calls from the pages, and events to them (bridge.cpp) ----------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void handle_call(shell_private::ShellWindow& w, JSCValue* value, const std::shared_ptr<shell_private::ReplyBox>& box);
  void shell_command(shell_private::ShellWindow& w, const std::string& page, const std::string& name,
                     const nlohmann::json& args, const std::shared_ptr<shell_private::ReplyBox>& box);
  void run_script(shell_private::ShellWindow& w, const std::string& script);
  void dispatch(const std::string& event, const std::string& script, bool hold);

  // --- a hidden window gives its page back (page_release.cpp) ---------------

  static void on_hide(GtkWidget*, gpointer data);
  void schedule_release(shell_private::ShellWindow& w);
  static void cancel_release(shell_private::ShellWindow& w);
  static gboolean on_release_due(gpointer data);
  bool ask_page(shell_private::ShellWindow& w, bool reveal);
  static void on_page_answer(GObject* source, GAsyncResult* result, gpointer data);
  void release_view(shell_private::ShellWindow& w);
  bool show_when_painted(shell_private::ShellWindow& w);
  void asked_to_show(std::string_view screen, bool hold);
  static gboolean on_reveal_due(gpointer data);
  void reveal(shell_private::ShellWindow& w);
  void reveal_unpainted(shell_private::ShellWindow& w);
  void cancel_reveal(shell_private::ShellWindow& w);
  static gboolean on_page_return_due(gpointer data);
  static void end_network_processes();

  // --- choosers (dialogs.cpp) -----------------------------------------------

  void finish_picks();
  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data);
  void open_chooser(const std::shared_ptr<shell_private::Pick>& pick, bool save, const std::string& title,
                    const std::string& start, const std::string& name, const shell_private::ChooserFilter& filter);
  std::optional<std::string> pick_blocking(bool save, std::string_view title, std::string_view start,
                                           std::string_view name, shell_private::ChooserFilter filter);
};

}  // namespace tovlane
