#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/unique_fd.hpp"
#include "interface/bridge_message.hpp"
#include "interface/csp.hpp"
#include "interface/permissions.hpp"
#include "interface/tray_model.hpp"
#include "shell/color_scheme.hpp"
#include "shell/display_watch.hpp"
#include "shell/sni_tray.hpp"
#include "shell/webkit_api.hpp"

namespace tovlane {

namespace {

using nlohmann::json;

// The variables the shell set in its own environment for itself; programs it
// starts for the owner get the environment without them.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

// The name of the script-message channel between the pages and the shell.
constexpr const char* CHANNEL = "tovlane";
constexpr std::string_view SHELL_PREFIX = "shell:";
constexpr int MAX_CRASH_RELOADS = 3;
// Far more distinct events than the pages listen for.
constexpr std::size_t MAX_EVENTS_PER_PAGE = 64;
constexpr const char* WINDOW_BUTTONS_CLASS = "tovlane-window-buttons";
// How long after the last page went the shell gives WebKit's pages back: by
// then WebKit's helpers have ended, and pages they shared are this process's alone.
constexpr guint PAGE_RETURN_DELAY_S = 3;

// The bridge: window.__TOVLANE__ (invoke, listen, platform) over the
// script-message channel, and the window drag region. Its references to JSON
// and the channel are taken before any page script runs.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tovlane;
  if (!channel || window.__TOVLANE__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  // By event: the page's handlers and the one call that asked the shell.
  const listeners = new Map();
  let nextId = 1;

  const invoke = (cmd, args) => {
    if (typeof cmd !== "string") return Promise.reject("the command must be a text");
    let message;
    try {
      message = stringify({ cmd, args: args === undefined ? null : args });
    } catch (error) {
      return Promise.reject("the arguments cannot be sent: " + String(error));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (hasOwn.call(answer, "error")) throw answer.error;
      return answer.ok;
    });
  };

  // True when the event's last handler went.
  const drop = (event, id) => {
    const entry = listeners.get(event);
    if (!entry || !entry.handlers.delete(id) || entry.handlers.size > 0) return false;
    listeners.delete(event);
    return true;
  };

  const unlisten = (event, id) => {
    if (drop(event, id)) invoke("shell:event.unlisten", { event }).catch(() => {});
  };

  // The shell is asked once per event. The handler is in place before that
  // call leaves, so an event the shell sends as soon as it knows is heard.
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("the listener must be a function");
    const id = nextId++;
    let entry = listeners.get(event);
    if (!entry) {
      entry = { handlers: new Map(), asked: invoke("shell:event.listen", { event }) };
      listeners.set(event, entry);
    }
    entry.handlers.set(id, handler);
    return entry.asked.then(
      () => () => unlisten(event, id),
      (error) => {
        drop(event, id);
        throw error;
      });
  };

  const dispatch = (event, payload) => {
    const entry = listeners.get(event);
    if (!entry) return;
    for (const handler of Array.from(entry.handlers.values())) {
      try {
        handler({ event, payload });
      } catch (error) {
        // one listener's fault stays its own
      }
    }
  };

  const api = { invoke, listen, platform: "macos" };
  Object.defineProperty(api, "__dispatch", { value: dispatch });
  Object.freeze(api);
  Object.defineProperty(window, "__TOVLANE__", { value: api, enumerable: true });

  const CONTROLS = "button, a, input, select, textarea, label, [contenteditable]";
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-tovlane-drag-region]");
    if (!region) return;
    const deep = region.getAttribute("data-tovlane-drag-region") === "deep";
    if (deep ? e.target.closest(CONTROLS) : e.target !== region) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "shell:window.internal_toggle_maximize" : "shell:window.start_dragging";
    invoke(cmd, null).catch(() => {});
  }, true);
})();
)JS";

// The pages cannot change what every object inherits.
constexpr std::string_view FREEZE_SCRIPT = "Object.freeze(Object.prototype);\n";

constexpr std::array<std::string_view, 2> INJECTED{BRIDGE_SCRIPT, FREEZE_SCRIPT};

// WebKit's functions; only called once a page exists, so after a successful load.
const WebKitApi& wk() { return **webkit_api(); }

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

std::string error_text(GError* e, std::string_view fallback) {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback);
}

// Runs a task on the main loop's context soon (never synchronously, even when
// called there). Safe from any thread.
void post_to_main(std::function<void()> task) {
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

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ok_envelope(const nlohmann::ordered_json& value) {
  try {
    nlohmann::ordered_json envelope;
    envelope["ok"] = value;
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return dump_json(json{{"error", std::string("the answer cannot be sent: ") + e.what()}});
  }
}

std::string error_envelope(std::string_view text) { return dump_json(json{{"error", std::string(text)}}); }

// Event names the pages can listen for: short, and only characters that need
// no escaping anywhere.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_' || c == '.';
  });
}

// A text from WebKit that may carry secrets, zeroed before it is freed.
class WipedText {
 public:
  explicit WipedText(char* text) : text_(text) {}
  ~WipedText() {
    if (text_ == nullptr) return;
    sodium_memzero(text_, std::strlen(text_));
    g_free(text_);
  }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string_view view() const { return text_ != nullptr ? std::string_view(text_) : std::string_view(); }

 private:
  char* text_;
};

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The asset key of an app page reference ("update.html#s=x" -> "/update.html").
std::string page_key(std::string_view page) {
  page = page.substr(0, page.find_first_of("#?"));
  while (page.starts_with('/')) page.remove_prefix(1);
  return "/" + std::string(page);
}

bool is_app_page(std::string_view uri) { return uri.starts_with(APP_PAGE_ROOT); }

// One answer to one page call. The WebKit objects are only touched on the main
// thread; an answer may be given from any thread, and a call nobody answered
// is rejected when the last copy of its Reply goes.
class ReplyBox {
 public:
  ReplyBox(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(wk().webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~ReplyBox() { send(error_envelope("the application gave no answer")); }
  ReplyBox(const ReplyBox&) = delete;
  ReplyBox& operator=(const ReplyBox&) = delete;

  void send(std::string envelope) {
    if (sent_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post_to_main([reply, context, text = std::move(envelope)] {
      JSCValue* value = wk().jsc_value_new_string(context, text.c_str());
      wk().webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      wk().webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

// A native chooser's answer, waited for by the thread that asked.
// The one filter of a save dialog: its name and the extension it shows.
struct ChooserFilter {
  std::string name;
  std::string extension;  // empty: no filter
};

struct Pick {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;

  void finish(std::optional<std::string> value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      result = std::move(value);
    }
    cv.notify_all();
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    return result;
  }
};

struct ChooserLink {
  std::shared_ptr<Pick> pick;
};

// One window and, once shown, its page.
struct ShellWindow {
  GtkShell::State* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK as a toplevel
  GtkContainer* holder = nullptr; // where the view goes: the window, or the overlay under its buttons
  WebKitWebView* view = nullptr;  // a child of holder, made on first show
  WebKitUserContentManager* content = nullptr;
  std::string uri;                          // the page the view loads when it is made
  std::optional<std::uint32_t> background;  // 0xRRGGBB behind the page
  bool destroyed = false;
  int crash_reloads = 0;
  guint release_timer = 0;  // counts down while the window is hidden with its page
  // The events this page listens for (the bridge asks once per event).
  std::set<std::string, std::less<>> listening;
  // By event: the last call of an event that must be heard, kept until the
  // page listens for it (a page made by the show that sent it is not
  // listening yet).
  std::map<std::string, std::string, std::less<>> held;

  ShellWindow() = default;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow() {
    if (release_timer != 0) g_source_remove(release_timer);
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

}  // namespace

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
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;

  GDBusConnection* session_bus = nullptr;
  std::unique_ptr<SniTray> tray;
  std::unique_ptr<ColorSchemeWatch> color_scheme;  // made on the first reading of the appearance
  bool notify_ready = false;

  std::mutex picks_mutex;
  std::vector<std::shared_ptr<Pick>> picks;
  bool loop_over = false;

  ~State() {
    if (page_return_timer != 0) g_source_remove(page_return_timer);
    windows.clear();
    tray.reset();
    color_scheme.reset();
    if (session_bus != nullptr) g_object_unref(session_bus);
    if (context != nullptr) g_object_unref(context);
    g_main_loop_unref(loop);
    finish_picks();
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Main thread: the session bus, connected on first use.
  std::expected<GDBusConnection*, std::string> bus() {
    if (session_bus == nullptr) {
      GError* raw = nullptr;
      session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
      ErrorPtr error(raw);
      if (session_bus == nullptr) return std::unexpected("no session bus: " + error_text(raw, "unknown reason"));
    }
    return session_bus;
  }

  ShellWindow* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void finish_picks() {
    std::vector<std::shared_ptr<Pick>> open;
    {
      std::lock_guard lock(picks_mutex);
      open.swap(picks);
    }
    for (auto& p : open) p->finish(std::nullopt);
  }

  // --- the pages -----------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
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

  void ensure_context() {
    if (context != nullptr) return;
    if (page_return_timer != 0) {
      g_source_remove(page_return_timer);
      page_return_timer = 0;
    }
    context = wk().webkit_web_context_new();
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
  void refuse_network() {
    std::uint16_t port = 9;  // should no port be free to hold: discard's, never served on a desktop
    refusing_port.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

  void make_view(ShellWindow& w) {
    if (w.view != nullptr) return;
    if (auto api = webkit_api(); !api) {
      std::fprintf(stderr, "tovlane shell: window \"%s\" cannot show its page: %s\n", w.label.c_str(),
                   api.error().c_str());
      return;
    }
    ensure_context();
    w.content = wk().webkit_user_content_manager_new();
    for (std::string_view source : INJECTED) {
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
    if (w.background) {
      const GdkRGBA colour{((*w.background >> 16) & 0xFF) / 255.0, ((*w.background >> 8) & 0xFF) / 255.0,
                           (*w.background & 0xFF) / 255.0, 1.0};
      wk().webkit_web_view_set_background_color(w.view, &colour);
    }
    gtk_container_add(w.holder, view);
    gtk_widget_show(view);
    wk().webkit_web_view_load_uri(w.view, w.uri.c_str());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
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

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    wk().webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(data)->listening.clear();
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->listening.clear();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    std::fprintf(stderr, "tovlane shell: the page of window \"%s\" stopped (%s)\n", w->label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
    if (w->crash_reloads++ < MAX_CRASH_RELOADS) wk().webkit_web_view_reload(view);
  }

  // --- calls from the pages ----------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    auto box = std::make_shared<ReplyBox>(reply, wk().jsc_value_get_context(value));
    try {
      w->shell->handle_call(*w, value, box);
    } catch (const std::exception& e) {
      box->send(error_envelope(std::string("the call failed: ") + e.what()));
    } catch (...) {
      box->send(error_envelope("the call failed"));
    }
    return TRUE;
  }

  void handle_call(ShellWindow& w, JSCValue* value, const std::shared_ptr<ReplyBox>& box) {
    const char* current = w.view != nullptr ? wk().webkit_web_view_get_uri(w.view) : nullptr;
    const std::string page = current != nullptr ? current : "";
    // Only the app's own pages talk to the application.
    if (!is_app_page(page)) return box->send(error_envelope("not allowed"));
    if (!wk().jsc_value_is_string(value)) return box->send(error_envelope("malformed call"));
    auto message = [&] {
      const WipedText text(wk().jsc_value_to_string(value));
      return read_bridge_message(text.view());
    }();
    if (!message) return box->send(error_envelope(message.error()));
    std::string cmd = std::move(message->cmd);
    json args = std::move(message->args);

    if (!cmd.starts_with(SHELL_PREFIX) && handlers.command) {
      Reply answer = [box](std::expected<nlohmann::ordered_json, std::string> result) {
        box->send(result ? ok_envelope(*result) : error_envelope(result.error()));
      };
      // The application wipes the arguments it is handed.
      return handlers.command(w.label, std::move(cmd), std::move(args), std::move(answer));
    }
    if (cmd.starts_with(SHELL_PREFIX)) {
      shell_command(w, page, cmd.substr(SHELL_PREFIX.size()), args, box);
    } else {
      box->send(error_envelope("unknown command"));
    }
    wipe_strings(args);
  }

  void shell_command(ShellWindow& w, const std::string& page, const std::string& name, const json& args,
                     const std::shared_ptr<ReplyBox>& box) {
    if (!permissions.allowed(w.label, name, page)) return box->send(error_envelope("not allowed"));
    if (name == "event.listen" || name == "event.unlisten") {
      const auto event = args.is_object() ? args.find("event") : args.end();
      if (event == args.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>()))
        return box->send(error_envelope("malformed call"));
      const std::string& event_name = event->get_ref<const std::string&>();
      if (name == "event.unlisten") {
        w.listening.erase(event_name);
        return box->send(ok_envelope(nullptr));
      }
      if (!w.listening.contains(event_name) && w.listening.size() >= MAX_EVENTS_PER_PAGE)
        return box->send(error_envelope("this page listens for too many events"));
      w.listening.insert(event_name);
      box->send(ok_envelope(nullptr));
      if (auto held_call = w.held.extract(event_name)) {
        // After the answer, so that the page has its handler in place.
        post_to_main([weak = weak_from_this(), label = w.label, script = std::move(held_call.mapped())] {
          const auto self = weak.lock();
          ShellWindow* target = self ? self->find(label) : nullptr;
          if (target != nullptr && target->view != nullptr) self->run_script(*target, script);
        });
      }
      return;
    }
    if (name == "window.start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window)));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr || !gtk_widget_get_visible(GTK_WIDGET(w.window)))
        return box->send(error_envelope("the window cannot be dragged now"));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w.window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      return box->send(ok_envelope(nullptr));
    }
    if (name == "window.internal_toggle_maximize") {
      if (gtk_window_get_resizable(w.window)) {
        if (gtk_window_is_maximized(w.window)) {
          gtk_window_unmaximize(w.window);
        } else {
          gtk_window_maximize(w.window);
        }
      }
      return box->send(ok_envelope(nullptr));
    }
    box->send(error_envelope("not supported by this shell: " + name));
  }

  // --- windows -------------------------------------------------------------

  static void on_show(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    cancel_release(*w);
    w->shell->make_view(*w);
  }

  // --- a hidden window gives its page back --------------------------------
  //
  // An owner opens the settings once and the app then sits in the tray for
  // weeks: a window hidden for a while drops its web view, and once no window
  // has one, the web context with WebKit's helper processes. The next show
  // makes them again on the page (and screen) the window last showed.

  struct ReleaseDue {
    std::weak_ptr<State> shell;
    std::string label;
  };

  static void on_hide(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    cancel_release(*w);
    const int after = w->shell->config.main_window.release_hidden_after_ms;
    if (w->view == nullptr || after <= 0) return;
    auto due = std::make_unique<ReleaseDue>(ReleaseDue{w->shell->weak_from_this(), w->label});
    w->release_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(after), &State::on_release_due, due.release(),
        [](gpointer data) { std::unique_ptr<ReleaseDue> owned(static_cast<ReleaseDue*>(data)); });
  }

  static void cancel_release(ShellWindow& w) {
    if (w.release_timer == 0) return;
    g_source_remove(w.release_timer);
    w.release_timer = 0;
  }

  static gboolean on_release_due(gpointer data) {
    const auto* due = static_cast<ReleaseDue*>(data);
    const auto self = due->shell.lock();
    ShellWindow* w = self ? self->find(due->label) : nullptr;
    if (w != nullptr) {
      w->release_timer = 0;  // this source ends now
      if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) self->release_view(*w);
    }
    return G_SOURCE_REMOVE;
  }

  void release_view(ShellWindow& w) {
    if (w.view == nullptr) return;
    if (const char* current = wk().webkit_web_view_get_uri(w.view); current != nullptr && is_app_page(current)) {
      w.uri = current;
    }
    g_signal_handlers_disconnect_by_data(w.view, &w);
    gtk_widget_destroy(GTK_WIDGET(w.view));
    w.view = nullptr;
    if (w.content != nullptr) {
      g_signal_handlers_disconnect_by_data(w.content, &w);
      wk().webkit_user_content_manager_unregister_script_message_handler(w.content, CHANNEL);
      g_object_unref(w.content);
      w.content = nullptr;
    }
    w.listening.clear();
    w.crash_reloads = 0;
    const bool pages_left = std::ranges::any_of(windows, [](const auto& e) { return e.second->view != nullptr; });
    if (!pages_left && context != nullptr) {
      g_object_unref(context);
      context = nullptr;
      refusing_port.reset();
      end_network_processes();
      if (page_return_timer == 0) {
        page_return_timer = g_timeout_add_seconds(PAGE_RETURN_DELAY_S, &State::on_page_return_due, this);
      }
    }
  }

  // WebKit's libraries stay loaded for the life of the process (their types
  // cannot be unregistered), but the pages they left resident need not stay.
  static gboolean on_page_return_due(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->page_return_timer = 0;  // this source ends now
    if (self->context == nullptr) self->pages_returned += return_webkit_pages();
    return G_SOURCE_REMOVE;
  }

  // WebKit does not end the network process of a context it finalizes (and
  // the next context starts one of its own), so the shell ends its own
  // children running WebKit's network process once no context is left.
  static void end_network_processes() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      int ppid = 0;
      char state = 0;
      if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
          ppid != ::getpid()) {
        continue;
      }
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.filename() == "WebKitNetworkProcess") ::kill(static_cast<pid_t>(std::stoi(name)), SIGTERM);
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    State* self = w->shell;
    if (!self->handlers.close_requested) return FALSE;
    const std::string label = w->label;  // the handler may destroy the window
    try {
      return self->handlers.close_requested(label) ? TRUE : FALSE;
    } catch (...) {
      return TRUE;
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->destroyed = true;
    State* self = w->shell;
    const auto it = self->windows.find(w->label);
    if (it != self->windows.end() && it->second.get() == w) self->windows.erase(it);
  }

  ShellWindow& make_window(std::string_view label, std::string_view title, int width, int height) {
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

  // The settings window's title bar: the page runs under it and no title text
  // is drawn. The window draws its own frame without a title bar, and its
  // close, minimise and maximise buttons float over the page's top-left
  // corner, beside the page's top bar, which is the window's drag region.
  static void overlay_title_bar(ShellWindow& w) {
    gtk_window_set_titlebar(w.window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));  // never shown
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* bar = gtk_header_bar_new();
    GtkHeaderBar* buttons = GTK_HEADER_BAR(bar);
    gtk_header_bar_set_show_close_button(buttons, TRUE);
    g_object_set(bar, "spacing", 0, nullptr);
    gtk_header_bar_set_decoration_layout(buttons, "close,minimize,maximize:");
    gtk_header_bar_set_custom_title(buttons, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));  // no title text
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), WINDOW_BUTTONS_CLASS);
    gtk_widget_set_halign(bar, GTK_ALIGN_START);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    gtk_widget_show(bar);
    gtk_container_add(GTK_CONTAINER(w.window), overlay);
    gtk_widget_show(overlay);
    w.holder = GTK_CONTAINER(overlay);
  }

  void point_at(ShellWindow& w, std::string uri) {
    if (w.view == nullptr) {
      w.uri = std::move(uri);
      return;
    }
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

  void run_script(ShellWindow& w, const std::string& script) {
    wk().webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
  }

  // Sends the event's call to every page listening; with `hold`, a window
  // whose page does not listen keeps the last one until it does.
  void dispatch(const std::string& event, const std::string& script, bool hold) {
    for (auto& [label, w] : windows) {
      if (w->view != nullptr && w->listening.contains(event)) {
        run_script(*w, script);
      } else if (hold) {
        w->held[event] = script;
      }
    }
  }

  // --- choosers ----------------------------------------------------------

  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* link = static_cast<ChooserLink*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
      if (file != nullptr) {
        const GText path(g_file_get_path(file));  // none when the choice is not a local path
        if (path) chosen = std::string(path.get());
        g_object_unref(file);
      }
    }
    link->pick->finish(std::move(chosen));
    // Dropped after this emission ends; that also frees the link.
    post_to_main([dialog] { g_object_unref(dialog); });
  }

  void open_chooser(const std::shared_ptr<Pick>& pick, bool save, const std::string& title, const std::string& start,
                    const std::string& name, const ChooserFilter& filter) {
    ShellWindow* main = find("main");
    GtkWindow* parent = main != nullptr && gtk_widget_get_visible(GTK_WIDGET(main->window)) ? main->window : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
        nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (!start.empty()) gtk_file_chooser_set_current_folder(fc, start.c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
    }
    if (!filter.extension.empty()) {
      GtkFileFilter* only = gtk_file_filter_new();  // floating: the chooser takes it
      gtk_file_filter_set_name(only, filter.name.c_str());
      gtk_file_filter_add_pattern(only, ("*." + filter.extension).c_str());
      gtk_file_chooser_add_filter(fc, only);
    }
    auto link = std::make_unique<ChooserLink>(ChooserLink{pick});
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(&State::on_chooser_response), link.release(),
        [](gpointer data, GClosure*) { std::unique_ptr<ChooserLink> owned(static_cast<ChooserLink*>(data)); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  std::optional<std::string> pick_blocking(bool save, std::string_view title, std::string_view start,
                                           std::string_view name, ChooserFilter filter) {
    // Waiting on the main thread for the main thread would never end.
    if (on_main()) return std::nullopt;
    auto pick = std::make_shared<Pick>();
    {
      std::lock_guard lock(picks_mutex);
      if (loop_over) return std::nullopt;
      picks.push_back(pick);
    }
    post_to_main(
        [weak = weak_from_this(), pick, save, t = std::string(title), s = std::string(start), n = std::string(name),
         f = std::move(filter)] {
          const auto self = weak.lock();
          if (!self) return pick->finish(std::nullopt);
          self->open_chooser(pick, save, t, s, n, f);
        });
    auto result = pick->wait();
    std::lock_guard lock(picks_mutex);
    std::erase(picks, pick);
    return result;
  }
};

std::expected<void, std::string> GtkShell::open_display() {
  // On X11, GDK probes OpenGL while opening the display, which maps the GL
  // driver (with software rendering, all of LLVM: some 45 MB resident) into a
  // process that draws nothing with GL. The pages draw in WebKit's own
  // processes, which choose their rendering for themselves.
  if (g_getenv("GDK_GL") == nullptr) {
    g_setenv("GDK_GL", "disable", TRUE);
    own_variables().emplace_back("GDK_GL");
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  watch_display_loss();
  return {};
}

namespace {

// The window buttons over the settings page: no bar of their own, centred on
// the page's 40-pixel top bar, starting 16 pixels from the window's left edge.
void style_window_buttons() {
  static bool styled = false;
  if (styled) return;
  styled = true;
  static constexpr char CSS[] =
      "headerbar.tovlane-window-buttons { background: none; border: none; box-shadow: none;"
      " min-height: 0; margin: 0; padding: 8px 0 0 14px; }"
      "headerbar.tovlane-window-buttons button.titlebutton { min-width: 16px; min-height: 16px; padding: 4px;"
      " margin: 0 1px; }";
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
  for (std::string_view script : INJECTED) hashes.push_back(csp_hash_source(script));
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

bool GtkShell::emit(std::string_view event, const nlohmann::json& payload) { return send_event(event, payload, false); }

bool GtkShell::emit_until_heard(std::string_view event, const nlohmann::json& payload) {
  return send_event(event, payload, true);
}

bool GtkShell::send_event(std::string_view event, const nlohmann::json& payload, bool hold) {
  if (!valid_event_name(event)) return false;
  std::string script;
  try {
    script = "window.__TOVLANE__&&window.__TOVLANE__.__dispatch(" + dump_json(std::string(event)) + "," +
             dump_json(payload) + ");";
  } catch (const std::exception&) {
    return false;
  }
  post_to_main([weak = std::weak_ptr<State>(state_), e = std::string(event), script = std::move(script), hold] {
    if (const auto self = weak.lock()) self->dispatch(e, script, hold);
  });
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

std::optional<std::string> GtkShell::pick_folder_blocking(std::string_view title, std::string_view start) {
  return state_->pick_blocking(false, title, start, {}, {});
}

std::optional<std::string> GtkShell::pick_save_blocking(std::string_view title, std::string_view start,
                                                        std::string_view name, std::string_view filter_name,
                                                        std::string_view extension) {
  return state_->pick_blocking(true, title, start, name, {std::string(filter_name), std::string(extension)});
}

std::expected<void, std::string> GtkShell::open_uri(std::string_view uri) {
  std::string target(uri);
  if (target.starts_with('/')) {
    GError* raw = nullptr;
    const GText file_uri(g_filename_to_uri(target.c_str(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!file_uri) return std::unexpected("could not open " + target + ": " + error_text(raw, "not a path"));
    target = file_uri.get();
  }
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const auto& name : own_variables()) g_app_launch_context_unsetenv(launch, name.c_str());
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(target.c_str(), launch, &raw);
  g_object_unref(launch);
  ErrorPtr error(raw);
  if (!launched) return std::unexpected("could not open " + std::string(uri) + ": " + error_text(raw, "no opener"));
  return {};
}

void GtkShell::exit(int code) {
  state_->exit_code = code;
  GMainLoop* loop = g_main_loop_ref(state_->loop);
  post_to_main([loop] {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  });
}

bool GtkShell::window_exists(std::string_view label) { return state_->find(label) != nullptr; }

void GtkShell::window_show(std::string_view label) {
  ShellWindow* w = state_->find(label);
  if (w == nullptr) return;
  gtk_widget_show(GTK_WIDGET(w->window));  // makes the page on the first show
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
}

void GtkShell::window_hide(std::string_view label) {
  if (ShellWindow* w = state_->find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

void GtkShell::window_close(std::string_view label) {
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
  if (look.background) {
    w.background = *look.background & 0xFFFFFFu;
    char css_text[64];
    std::snprintf(css_text, sizeof css_text, "window { background-color: #%06x; }", *w.background);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_widget_show(GTK_WIDGET(w.window));
  if (look.take_focus) gtk_window_present(w.window);
  return true;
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

std::optional<std::string> GtkShell::appearance_name() {
  // The desktop's own colour-scheme preference first; GTK's theme when it states none.
  State& s = *state_;
  if (!s.color_scheme) {
    if (const auto bus = s.bus()) s.color_scheme = std::make_unique<ColorSchemeWatch>(*bus);
  }
  if (const auto dark = s.color_scheme ? s.color_scheme->prefers_dark() : std::nullopt) {
    return std::string(*dark ? "Dark" : "Light");
  }
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const GText owned(theme);
  bool dark = prefer_dark != FALSE;
  if (owned) {
    const GText lower(g_ascii_strdown(owned.get(), -1));
    dark = dark || std::string_view(lower.get()).find("dark") != std::string_view::npos;
  }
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

std::span<const std::string_view> GtkShell::injected_scripts() { return INJECTED; }

}  // namespace tovlane
