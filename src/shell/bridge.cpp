// The bridge between the pages and the application: the script injected into
// every page (window.__TOVLANE__ and the drag region), the calls the pages send
// over the script-message channel and the envelopes that answer them, the
// shell's own commands, and the events sent to the pages that listen.
#include "shell/gtk_shell_state.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/platform_words.hpp"
#include "interface/bridge_message.hpp"
#include "interface/permissions.hpp"

namespace tovlane {

using namespace shell_private;

namespace {

constexpr std::string_view SHELL_PREFIX = "shell:";
// The call the settings page repeats every few seconds (the bridge script's REPEATED).
constexpr std::string_view REPEATED_COMMAND = "ui_state";
// Far more distinct events than the pages listen for.
constexpr std::size_t MAX_EVENTS_PER_PAGE = 64;

// The bridge: window.__TOVLANE__ (invoke, listen, the platform's name, the
// table of the platforms' words and the owner's home folder, filled in by
// bridge_script) over the script-message channel, and the window drag
// region. Its references to JSON and the channel are taken before any page
// script runs.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tovlane;
  if (!channel || window.__TOVLANE__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const freezeOne = Object.freeze;
  const valuesOf = Object.values;
  // By event: the page's handlers and the one call that asked the shell.
  const listeners = new Map();
  let nextId = 1;

  // The settings page asks for the picture every few seconds, and while
  // nothing happens the application answers the very same one. The shell
  // tags each picture it sends whole; a call that names the tag of the one
  // held here is answered by that tag alone when the picture is unchanged,
  // and the value read last time is handed back. The value is frozen, so no
  // reader changes it for the next.
  const REPEATED = "ui_state";
  let heldTag = null;
  let heldValue;
  const freeze = (value) => {
    if (value !== null && typeof value === "object") {
      for (const inner of valuesOf(value)) freeze(inner);
      freezeOne(value);
    }
    return value;
  };

  const invoke = (cmd, args) => {
    if (typeof cmd !== "string") return Promise.reject("the command must be a text");
    const repeated = cmd === REPEATED;
    let message;
    try {
      const call = { cmd, args: args === undefined ? null : args };
      if (repeated && heldTag !== null) call.holds = heldTag;
      message = stringify(call);
    } catch (error) {
      return Promise.reject("the arguments cannot be sent: " + String(error));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (hasOwn.call(answer, "error")) throw answer.error;
      if (!repeated) return answer.ok;
      if (hasOwn.call(answer, "same")) {
        if (answer.same !== heldTag) throw "the answer names a picture this page does not hold";
        return heldValue;
      }
      heldTag = answer.tag;
      heldValue = freeze(answer.ok);
      return heldValue;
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

  // The shell's question to the page: the first answer a handler of the
  // event gives, as JSON text ("null" when none answers).
  const ask = (event) => {
    const entry = listeners.get(event);
    if (!entry) return "null";
    for (const handler of Array.from(entry.handlers.values())) {
      try {
        const answer = handler({ event, payload: null });
        if (answer !== undefined) return stringify(answer);
      } catch (error) {
        // a handler that fails gives no answer
      }
    }
    return "null";
  };

  const api = { invoke, listen, platform: __PLATFORM__, words: freeze(__WORDS__), home: __HOME__ };
  Object.defineProperty(api, "__dispatch", { value: dispatch });
  Object.defineProperty(api, "__ask", { value: ask });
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

// The bridge with this build's platform, the words' table and the home in place.
const std::string& bridge_script() {
  static const std::string script = [] {
    std::string s(BRIDGE_SCRIPT);
    const auto put = [&s](std::string_view mark, const std::string& value) {
      s.replace(s.find(mark), mark.size(), value);
    };
    put("__PLATFORM__", dump_json(json(std::string(platform_words().name))));
    put("__WORDS__", platform_words_json());
    // The home the application's folders derive from: the page shows paths
    // in it from "~".
    const char* home = std::getenv("HOME");
    put("__HOME__", dump_json(std::string(home != nullptr ? home : "")));
    return s;
  }();
  return script;
}

std::string error_envelope(std::string_view text) { return dump_json(json{{"error", std::string(text)}}); }

// An answer written out as JSON text, or the envelope that says why it cannot be.
std::expected<std::string, std::string> answer_text(const nlohmann::ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(error_envelope(std::string("the answer cannot be sent: ") + e.what()));
  }
}

std::string ok_envelope(const nlohmann::ordered_json& value) {
  const auto text = answer_text(value);
  return text ? "{\"ok\":" + *text + "}" : text.error();
}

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

}  // namespace

namespace shell_private {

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
    post_to_main([reply = reply_, context = context_, text = std::move(envelope)] { deliver(reply, context, text); });
  }

  // The answer to the repeated call, worded on the main thread against what
  // the page was last sent: there the replies leave in the order they are
  // worded, so the tag the page holds is the one it last read.
  void send_repeated(std::shared_ptr<RepeatedAnswer> sent, std::optional<std::uint64_t> holds, std::string value) {
    if (sent_.exchange(true)) return;
    post_to_main([reply = reply_, context = context_, sent = std::move(sent), holds, value = std::move(value)]() mutable {
      deliver(reply, context, sent->envelope(holds, std::move(value)));
    });
  }

 private:
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = wk().jsc_value_new_string(context, text.c_str());
    wk().webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    wk().webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

}  // namespace shell_private

gboolean GtkShell::State::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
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

void GtkShell::State::handle_call(ShellWindow& w, JSCValue* value, const std::shared_ptr<ReplyBox>& box) {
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
    std::shared_ptr<RepeatedAnswer> picture;
    if (cmd == REPEATED_COMMAND) picture = w.picture;
    Reply answer = [box, picture, holds = message->holds](std::expected<nlohmann::ordered_json, std::string> result) {
      if (!result) return box->send(error_envelope(result.error()));
      if (!picture) return box->send(ok_envelope(*result));
      auto text = answer_text(*result);
      if (!text) return box->send(text.error());
      box->send_repeated(picture, holds, std::move(*text));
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

void GtkShell::State::shell_command(ShellWindow& w, const std::string& page, const std::string& name, const json& args,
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

void GtkShell::State::run_script(ShellWindow& w, const std::string& script) {
  wk().webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
}

// Sends the event's call to every page listening; with `hold`, a window
// whose page does not listen keeps the last one until it does.
void GtkShell::State::dispatch(const std::string& event, const std::string& script, bool hold) {
  for (auto& [label, w] : windows) {
    if (w->view != nullptr && w->listening.contains(event)) {
      run_script(*w, script);
    } else if (hold) {
      w->held[event] = script;
    }
  }
}

bool GtkShell::emit(std::string_view event, const nlohmann::json& payload) { return send_event(event, payload, false); }

bool GtkShell::emit_until_heard(std::string_view event, const nlohmann::json& payload) {
  return send_event(event, payload, true);
}

bool GtkShell::send_event(std::string_view event, const nlohmann::json& payload, bool hold) {
  if (!valid_event_name(event)) return false;
  std::string script;
  try {
    script = event_script(event, payload);
  } catch (const std::exception&) {
    return false;
  }
  std::optional<std::string> screen;
  if (event == SHOW_EVENT && payload.is_string()) screen = payload.get<std::string>();
  post_to_main([weak = std::weak_ptr<State>(state_), e = std::string(event), script = std::move(script), hold,
                screen = std::move(screen)] {
    const auto self = weak.lock();
    if (!self) return;
    if (screen) self->asked_to_show(*screen, hold);
    self->dispatch(e, script, hold);
  });
  return true;
}

std::span<const std::string_view> GtkShell::injected_scripts() {
  static const std::array<std::string_view, 2> injected{bridge_script(), FREEZE_SCRIPT};
  return injected;
}

}  // namespace tovlane
