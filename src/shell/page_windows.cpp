// Windows by label and, once a window is first shown, its page: the web
// context that serves the app's scheme from the asset table and sends every
// other request to a refusing proxy, the web view with the injected scripts and
// its policies (navigation, new windows, permissions, crashes), the ground the
// page is painted on, and pointing a window at another page.
#include "shell/gtk_shell_state.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

namespace tovlane {

using namespace shell_private;

namespace {

constexpr int MAX_CRASH_RELOADS = 3;
constexpr double MEMORY_POLL_S = 300;

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

}  // namespace

// Answers a request to the app's scheme. A shell already gone, an address that is not an app page,
// a missing path and an unknown asset all end in the same not-found error.
void GtkShell::State::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<State>*>(data);
  const auto self = weak->lock();
  const std::string_view uri = wk().webkit_uri_scheme_request_get_uri(request);
  const char* path = wk().webkit_uri_scheme_request_get_path(request);
  const Asset* asset = self && is_app_page(uri) && path != nullptr ? find_asset(self->assets, path) : nullptr;
  if (asset == nullptr) {
    ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of Tovlane", uri.data()));
    wk().webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The stream reads the asset's bytes in place without copying them, so they must stay put until
  // WebKit has read the response.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      wk().webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string mime(asset->mime);
  wk().webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  wk().webkit_uri_scheme_response_set_status(response, 200, "OK");
  if (asset->mime == "text/html") {
    SoupMessageHeaders* headers = wk().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    wk().soup_message_headers_append(headers, "Content-Security-Policy", self->csp.c_str());
    wk().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  wk().webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::State::ensure_context() {
  if (context != nullptr) return;
  if (page_return_timer != 0) {
    g_source_remove(page_return_timer);
    page_return_timer = 0;
  }
  // WebKit weighs a web process by reading all of its /proc/self/smaps, every
  // 30 s by default: a quarter of what a shown page that does nothing costs.
  // The app's pages are small and local; a look every few minutes is enough.
  WebKitMemoryPressureSettings* pressure = wk().webkit_memory_pressure_settings_new();
  wk().webkit_memory_pressure_settings_set_poll_interval(pressure, MEMORY_POLL_S);
  // The pages keep nothing in the browser, so the engine keeps no website
  // data or cache of its own: on disk it would sit under the program's name
  // beside the application's folder, outside anything the owner knows of.
  WebKitWebsiteDataManager* data = wk().webkit_website_data_manager_new_ephemeral();
  context = static_cast<WebKitWebContext*>(g_object_new(wk().webkit_web_context_get_type(), "memory-pressure-settings",
                                                        pressure, "website-data-manager", data, nullptr));
  g_object_unref(data);
  wk().webkit_memory_pressure_settings_free(pressure);
  refuse_network();
  // The pages are small and local: no page cache, no prefetching.
  wk().webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto weak = std::make_unique<std::weak_ptr<State>>(weak_from_this());
  wk().webkit_web_context_register_uri_scheme(context, "tovlane", &State::serve, weak.release(), [](gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> owned(static_cast<std::weak_ptr<State>*>(data));
  });
}

// No connection leaves the pages: the app's scheme needs no network, yet
// WebKit opens connections of its own (a clicked link is connected to before
// the click is refused). Every http and https request goes to a proxy on a
// loopback port that this shell holds without listening, so each one is
// refused on the spot and nothing reaches another host.
void GtkShell::State::refuse_network() {
  std::uint16_t port = 9;  // should no port be free to hold: discard's, never served on a desktop
  refusing_port.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port asks the kernel for a free one, which getsockname then reads back: if the
  // kernel picks 41234, the proxy string ends in 41234.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (refusing_port && ::bind(refusing_port.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(refusing_port.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  WebKitNetworkProxySettings* settings = wk().webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  wk().webkit_website_data_manager_set_network_proxy_settings(
      wk().webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  wk().webkit_network_proxy_settings_free(settings);
}

void GtkShell::State::make_view(ShellWindow& w) {
  if (w.view != nullptr) return;
  if (auto api = webkit_api(); !api) {
    std::fprintf(stderr, "tovlane shell: window \"%s\" cannot show its page: %s\n", w.label.c_str(),
                 api.error().c_str());
    return;
  }
  ensure_context();
  w.content = wk().webkit_user_content_manager_new();
  for (std::string_view source : GtkShell::injected_scripts()) {
    const std::string text(source);
    WebKitUserScript* script =
        wk().webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wk().webkit_user_content_manager_add_script(w.content, script);
    wk().webkit_user_script_unref(script);
  }
  g_signal_connect(w.content, "script-message-with-reply-received::tovlane", G_CALLBACK(&State::on_message), &w);
  wk().webkit_user_content_manager_register_script_message_handler_with_reply(w.content, CHANNEL, nullptr);

  WebKitSettings* settings = wk().webkit_settings_new_with_settings(
      "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-write-console-messages-to-stdout", FALSE, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(wk().webkit_web_view_get_type(), "web-context", context,
                                            "user-content-manager", w.content, "settings", settings, nullptr));
  g_object_unref(settings);
  w.view = reinterpret_cast<WebKitWebView*>(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&State::on_decide_policy), &w);
  g_signal_connect(view, "create", G_CALLBACK(&State::on_create), &w);
  g_signal_connect(view, "permission-request", G_CALLBACK(&State::on_permission_request), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(&State::on_load_changed), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&State::on_web_process_terminated), &w);
  paint_ground(w);
  w.button_room.clear();  // a new content manager holds no style sheet yet
  tell_button_room(w);
  gtk_container_add(w.holder, view);
  gtk_widget_show(view);
  w.loading = true;
  wk().webkit_web_view_load_uri(w.view, w.uri.c_str());
}

// TRUE tells WebKit that the decision has been made here. Navigation stays within app pages, new
// windows are refused, and other decisions, such as those on responses, fall to WebKit's default.
gboolean GtkShell::State::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = wk().webkit_navigation_policy_decision_get_navigation_action(
          reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
      const char* uri = wk().webkit_uri_request_get_uri(wk().webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_page(uri)) {
        wk().webkit_policy_decision_use(decision);
      } else {
        wk().webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      wk().webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* GtkShell::State::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkShell::State::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  wk().webkit_permission_request_deny(request);
  return TRUE;
}

// Keeps loading and listening in step with the document. The listeners go at commit rather than at
// start, because until then the old document is still there and can answer. WebKit reports a
// finish after a failed load as well, so loading does not stay set.
void GtkShell::State::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_STARTED) w->loading = true;
  if (event == WEBKIT_LOAD_COMMITTED) w->listening.clear();
  if (event == WEBKIT_LOAD_FINISHED) w->loading = false;
}

void GtkShell::State::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->listening.clear();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "tovlane shell: the page of window \"%s\" stopped (%s)\n", w->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
  // The count before the increment is compared: 0, 1 and 2 reload, and at 3 the page is given up.
  // release_view sets it back to zero, so a page made again has its three reloads anew.
  if (w->crash_reloads++ < MAX_CRASH_RELOADS) {
    wk().webkit_web_view_reload(view);
  } else {
    // With loading off, on_release_due can let the dead page go; while it is set, that timer only
    // puts the release off.
    w->loading = false;  // nothing more comes of it
  }
}

void GtkShell::State::on_show(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  cancel_release(*w);
  w->released = false;
  w->shell->paint_ground(*w);  // the palette may have changed while it was hidden
  w->shell->make_view(*w);
}

// What shows where the page has not painted yet (a window's first show maps
// it well before its page paints): the page's own background, so a window
// never flashes a colour that is not its page's. A window that names a
// background gets that; the settings window gets its page's background in the
// palette the page is about to paint in.
void GtkShell::State::paint_ground(ShellWindow& w) {
  std::optional<std::uint32_t> rgb = w.background;
  if (!rgb && w.label == config.main_window.label) {
    rgb = gtk_prefers_dark() ? config.main_window.background_dark : config.main_window.background_light;
  }
  if (!rgb) return;
  const std::uint32_t c = *rgb & 0xFFFFFFu;
  if (!w.ground_css) {
    w.ground_css.reset(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)),
                                   GTK_STYLE_PROVIDER(w.ground_css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  char css_text[64];
  std::snprintf(css_text, sizeof css_text, "window { background-color: #%06x; }", c);
  gtk_css_provider_load_from_data(w.ground_css.get(), css_text, -1, nullptr);
  if (w.view != nullptr) {
    const GdkRGBA colour{((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1.0};
    wk().webkit_web_view_set_background_color(w.view, &colour);
  }
}

// TRUE keeps the window, FALSE lets GTK destroy it, which leads to on_destroy. With no handler set
// the window closes.
gboolean GtkShell::State::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  State* self = w->shell;
  if (!self->handlers.close_requested) return FALSE;
  const std::string label = w->label;  // the handler may destroy the window
  try {
    return self->handlers.close_requested(label) ? TRUE : FALSE;
  } catch (...) {
    // An exception must not pass through GTK's C frames; the window stays open instead.
    return TRUE;
  }
}

// Erasing the entry frees the ShellWindow, so nothing may touch w afterwards. The pointer is
// compared because the label could by then belong to another window.
void GtkShell::State::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->destroyed = true;
  State* self = w->shell;
  const auto it = self->windows.find(w->label);
  if (it != self->windows.end() && it->second.get() == w) self->windows.erase(it);
}

// Registers a hidden window; its page comes with the first show. The label must be free, since the
// assignment into the map would replace an existing entry; window_open_with looks it up first.
ShellWindow& GtkShell::State::make_window(std::string_view label, std::string_view title, int width, int height) {
  auto w = std::make_unique<ShellWindow>();
  w->shell = this;
  w->label = std::string(label);
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string t(title);
  gtk_window_set_title(w->window, t.c_str());
  gtk_window_set_default_size(w->window, width, height);
  gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(w->window, w->label.c_str());
  w->holder = GTK_CONTAINER(w->window);
  ShellWindow& ref = *w;
  g_signal_connect(w->window, "show", G_CALLBACK(&State::on_show), &ref);
  g_signal_connect(w->window, "hide", G_CALLBACK(&State::on_hide), &ref);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&State::on_delete), &ref);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&State::on_destroy), &ref);
  windows[w->label] = std::move(w);
  return ref;
}

void GtkShell::State::point_at(ShellWindow& w, std::string uri) {
  if (w.view == nullptr) {
    w.uri = std::move(uri);
    return;
  }
  // From "x#a" to "x#b" only the fragment changes. From "x#a" to plain "x" is a full load, as is
  // any address while the view has none yet.
  const char* current = wk().webkit_web_view_get_uri(w.view);
  if (current != nullptr && without_fragment(current) == without_fragment(uri) &&
      uri.find('#') != std::string::npos) {
    // Same page, new fragment: the page repaints without reloading.
    const std::string script = "location.replace(" + dump_json(uri) + ");";
    wk().webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
  } else {
    wk().webkit_web_view_load_uri(w.view, uri.c_str());
  }
  w.uri = std::move(uri);
}

bool GtkShell::window_exists(std::string_view label) { return state_->find(label) != nullptr; }

void GtkShell::window_show(std::string_view label) {
  ShellWindow* w = state_->find(label);
  if (w == nullptr) return;
  if (state_->show_when_painted(*w)) return;
  gtk_widget_show(GTK_WIDGET(w->window));  // makes the page on the first show
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
}

void GtkShell::window_hide(std::string_view label) {
  ShellWindow* w = state_->find(label);
  if (w == nullptr) return;
  // A window still waiting to appear is not visible, so gtk_widget_hide alone would emit nothing
  // and the timer would show it later. cancel_reveal stops that and schedules the release itself.
  state_->cancel_reveal(*w);
  gtk_widget_hide(GTK_WIDGET(w->window));
}

void GtkShell::window_close(std::string_view label) {
  // on_destroy runs inside this call and frees w.
  if (ShellWindow* w = state_->find(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
}

bool GtkShell::window_open(std::string_view label, std::string_view page, std::string_view title, int width,
                           int height) {
  return window_open_with(label, page, title, width, height, WindowLook{});
}

bool GtkShell::window_open_with(std::string_view label, std::string_view page, std::string_view title, int width,
                                int height, const WindowLook& look) {
  const std::string key = page_key(page);
  if (find_asset(state_->assets, key) == nullptr) return false;
  while (page.starts_with('/')) page.remove_prefix(1);
  std::string uri = std::string(APP_PAGE_ROOT) + std::string(page);
  if (ShellWindow* existing = state_->find(label)) {
    state_->point_at(*existing, std::move(uri));
    return true;
  }
  ShellWindow& w = state_->make_window(label, title, width, height);
  w.uri = std::move(uri);
  gtk_window_set_resizable(w.window, look.resizable);
  gtk_window_set_decorated(w.window, look.decorated);
  gtk_window_set_keep_above(w.window, look.always_on_top);
  gtk_window_set_focus_on_map(w.window, look.take_focus);
  if (look.background) w.background = *look.background & 0xFFFFFFu;
  gtk_widget_show(GTK_WIDGET(w.window));
  if (look.take_focus) gtk_window_present(w.window);
  return true;
}

}  // namespace tovlane
