// The shell's public face: opening the display, making the shell with its
// settings window, the main loop and posting to it, notifications, the tray,
// the appearance, exit, and the accessors the tests read. Windows, the bridge,
// the dialogs and the release of hidden pages are in the pieces beside it.
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "interface/csp.hpp"
#include "interface/permissions.hpp"
#include "interface/tray_model.hpp"
#include "shell/color_scheme.hpp"
#include "shell/display_watch.hpp"
#include "shell/gtk_shell_state.hpp"
#include "shell/sni_tray.hpp"

namespace tovlane {

using namespace shell_private;

GtkShell::State::~State() {
  if (page_return_timer != 0) g_source_remove(page_return_timer);
  windows.clear();
  tray.reset();
  color_scheme.reset();
  if (session_bus != nullptr) g_object_unref(session_bus);
  if (context != nullptr) g_object_unref(context);
  g_main_loop_unref(loop);
  finish_picks();
}

std::expected<GDBusConnection*, std::string> GtkShell::State::bus() {
  if (session_bus == nullptr) {
    GError* raw = nullptr;
    session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (session_bus == nullptr) return std::unexpected("no session bus: " + error_text(raw, "unknown reason"));
  }
  return session_bus;
}

std::expected<void, std::string> GtkShell::open_display() {
  // On X11, GDK probes OpenGL while opening the display, which maps the GL
  // driver (with software rendering, all of LLVM: some 45 MB resident) into a
  // process that draws nothing with GL. The pages draw in WebKit's own
  // processes, which choose their rendering for themselves.
  if (g_getenv("GDK_GL") == nullptr) {
    g_setenv("GDK_GL", "disable", TRUE);
    own_variables().emplace_back("GDK_GL");
  }
  // The names the desktop matches windows to the application folder's desktop
  // entry by: WM_CLASS "tovlane", "Tovlane" on X11, the app id on Wayland.
  g_set_prgname(DESKTOP_ID);
  gdk_set_program_class(WINDOW_CLASS);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  watch_display_loss();
  return {};
}

namespace {

// The window buttons over the settings page: no bar of their own, centred on
// the page's 40-pixel top bar, 16 pixels in from the window's edge on the side
// the desktop puts them.
// Each is a round, tinted 24-pixel button around the theme's own glyph, as the
// desktop draws its window buttons, so that the small minimise and maximise
// glyphs still read as window controls over the page's bar.
void style_window_buttons() {
  static bool styled = false;
  if (styled) return;
  styled = true;
  static constexpr char CSS[] =
      "headerbar.tovlane-window-buttons { background: none; border: none; box-shadow: none;"
      " min-height: 0; margin: 0; padding: 8px 0 0 14px; }"
      "headerbar.tovlane-window-buttons.tovlane-end { padding: 8px 14px 0 0; }"
      "headerbar.tovlane-window-buttons button.titlebutton { min-width: 16px; min-height: 16px; padding: 4px;"
      " margin: 0 2px; border: none; border-radius: 9999px; box-shadow: none;"
      " background-image: none; background-color: alpha(currentColor, 0.12); }"
      "headerbar.tovlane-window-buttons button.titlebutton:hover {"
      " background-color: alpha(currentColor, 0.2); }"
      "headerbar.tovlane-window-buttons button.titlebutton:active {"
      " background-color: alpha(currentColor, 0.3); }";
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, CSS, -1, nullptr);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

// The icon of windows that name none: the running tray image at 32 x 32 RGBA.
void set_default_window_icon() {
  const auto& png = tray_icon_png("tray-running");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (GdkPixbuf* full = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    if (GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR)) {
      gtk_window_set_default_icon(small);
      g_object_unref(small);
    }
  }
  g_object_unref(loader);
}

}  // namespace

GtkShell::GtkShell(const ShellConfig& config, std::span<const Asset> assets, ShellHandlers handlers)
    : state_(std::make_shared<State>()) {
  set_default_window_icon();
  style_window_buttons();
  State& s = *state_;
  s.config = config;
  s.assets = assets;
  s.handlers = std::move(handlers);
  set_display_lost_handler(s.handlers.display_lost);
  std::vector<std::string> hashes;
  for (std::string_view script : injected_scripts()) hashes.push_back(csp_hash_source(script));
  s.csp = tovlane::content_security_policy(hashes);
  if (auto perms = default_permissions()) {
    s.permissions = std::move(*perms);
  } else {
    // Built-in data that the tests read; should it ever be broken, the pages
    // get none of the shell's own commands.
    std::fprintf(stderr, "tovlane shell: the permission set is broken: %s\n", perms.error().c_str());
  }

  const WindowConfig& wc = config.main_window;
  ShellWindow& main = s.make_window(wc.label, wc.title, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(main.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(main.window, TRUE);
  State::overlay_title_bar(main);
  main.uri = std::string(APP_PAGE_ROOT) + page_key(wc.page).substr(1);
  if (wc.visible) gtk_widget_show(GTK_WIDGET(main.window));
}

GtkShell::~GtkShell() { set_display_lost_handler({}); }

int GtkShell::run() {
  {
    std::lock_guard lock(state_->picks_mutex);
    state_->loop_over = false;
  }
  g_main_loop_run(state_->loop);
  {
    std::lock_guard lock(state_->picks_mutex);
    state_->loop_over = true;
  }
  state_->finish_picks();
  return state_->exit_code.load();
}

bool GtkShell::post_main(std::function<void()> task) {
  if (!task) return false;
  post_to_main(std::move(task));
  return true;
}

bool GtkShell::notify(std::string_view title, std::string_view body) {
  auto show = [weak = std::weak_ptr<State>(state_), t = std::string(title), b = std::string(body)]() -> bool {
    const auto self = weak.lock();
    if (!self) return false;
    if (!self->notify_ready) self->notify_ready = notify_init("Tovlane");
    if (!self->notify_ready) return false;
    const GText summary(g_utf8_make_valid(t.data(), static_cast<gssize>(t.size())));
    const GText plain(g_utf8_make_valid(b.data(), static_cast<gssize>(b.size())));
    // Notification servers may read markup in the body; it is plain text here.
    const GText escaped(g_markup_escape_text(plain.get(), -1));
    NotifyNotification* n = notify_notification_new(summary.get(), escaped.get(), nullptr);
    GError* raw = nullptr;
    const bool shown = notify_notification_show(n, &raw);
    ErrorPtr error(raw);
    g_object_unref(n);
    return shown;
  };
  if (state_->on_main()) return show();
  post_to_main([show = std::move(show)] { (void)show(); });
  return true;
}

void GtkShell::exit(int code) {
  state_->exit_code = code;
  GMainLoop* loop = g_main_loop_ref(state_->loop);
  post_to_main([loop] {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  });
}

std::expected<void, std::string> GtkShell::tray_build(const std::vector<TrayEntry>& menu, std::string_view tooltip,
                                                      const std::vector<std::uint8_t>& png) {
  State& s = *state_;
  if (s.tray) return std::unexpected("the tray is already built");
  const auto bus = s.bus();
  if (!bus) return std::unexpected(bus.error());
  std::weak_ptr<State> weak = state_;
  auto tray = std::make_unique<SniTray>(
      *bus,
      [weak](std::string_view id) {
        if (const auto self = weak.lock(); self && self->handlers.tray_menu) self->handlers.tray_menu(id);
      },
      [weak] {
        if (const auto self = weak.lock(); self && self->handlers.tray_activate) self->handlers.tray_activate();
      });
  if (auto built = tray->build(menu, tooltip, png); !built) return built;
  s.tray = std::move(tray);
  return {};
}

void GtkShell::tray_set_tooltip(std::string_view tooltip) {
  if (state_->tray) state_->tray->set_tooltip(tooltip);
}

void GtkShell::tray_set_entry(const TrayEntry& entry) {
  if (state_->tray) state_->tray->set_entry(entry);
}

bool GtkShell::tray_set_icon(const std::vector<std::uint8_t>& png) {
  return state_->tray ? state_->tray->set_icon(png) : false;
}

bool GtkShell::tray_host_seen() { return state_->tray && state_->tray->watcher_seen(); }

std::optional<std::string> GtkShell::appearance_name() {
  // The desktop's own colour-scheme preference first; GTK's theme when it states none.
  State& s = *state_;
  if (!s.color_scheme) {
    if (const auto bus = s.bus()) s.color_scheme = std::make_unique<ColorSchemeWatch>(*bus);
  }
  if (const auto dark = s.color_scheme ? s.color_scheme->prefers_dark() : std::nullopt) {
    return std::string(*dark ? "Dark" : "Light");
  }
  if (gtk_settings_get_default() == nullptr) return std::nullopt;
  const bool dark = gtk_prefers_dark();
  return std::string(dark ? "Dark" : "Light");
}

bool GtkShell::window_visible(std::string_view label) {
  const ShellWindow* w = state_->find(label);
  return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

bool GtkShell::window_has_page(std::string_view label) {
  const ShellWindow* w = state_->find(label);
  return w != nullptr && w->view != nullptr;
}

std::size_t GtkShell::events_listened(std::string_view label) {
  const ShellWindow* w = state_->find(label);
  return w != nullptr ? w->listening.size() : 0;
}

std::size_t GtkShell::webkit_pages_returned() const { return state_->pages_returned; }

const std::string& GtkShell::content_security_policy() const { return state_->csp; }

}  // namespace tovlane
