// A hidden window gives its page back.
//
// An owner opens the settings once and the app then sits in the tray for
// weeks: a window hidden for a while drops its web view, and once no window
// has one, the web context with WebKit's helper processes. Before that the
// page is asked whether it holds anything the owner would lose (typing, an
// open flow, an armed confirmation, an outcome not yet seen); a page that
// does is kept and asked again an interval later. The next show makes the
// page again on the page and screen the window last showed (or the screen a
// show event asked for since), and the window appears once that page has
// painted that screen. A few seconds after the last page went, the pages
// WebKit's libraries left resident in this process go back to the system.
#include "shell/gtk_shell_state.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "interface/page_answer.hpp"

namespace tovlane {

using namespace shell_private;

namespace {

// How long after the last page went the shell gives WebKit's pages back: by
// then WebKit's helpers have ended, and pages they shared are this process's alone.
constexpr guint PAGE_RETURN_DELAY_S = 3;

// How often a page made again is asked whether it has painted (its window
// waits for that at most the window's `reveal_within_ms`).
constexpr guint REVEAL_POLL_MS = 30;

// The question, answered by the page's handler of RELEASE_EVENT as JSON text:
// {"holds": whether the page holds anything the owner would lose, "screen":
// the screen it shows, "painted": whether it has painted the state}.
constexpr const char* ASK_SCRIPT =
    "window.__TOVLANE__&&window.__TOVLANE__.__ask?window.__TOVLANE__.__ask(\"tovlane://release\"):\"null\"";

// A timer of one window: which shell, and which window.
struct ReleaseDue {
  std::weak_ptr<GtkShell::State> shell;
  std::string label;
};

void free_due(gpointer data) { std::unique_ptr<ReleaseDue> owned(static_cast<ReleaseDue*>(data)); }

// A question to one window's page on its way: whose, to which page, and why.
struct PageAsk {
  std::weak_ptr<GtkShell::State> shell;
  std::string label;
  WebKitWebView* view;
  bool reveal;  // asked before showing the window, else before releasing the page
};

}  // namespace

void GtkShell::State::on_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  cancel_release(*w);
  w->shell->schedule_release(*w);
}

void GtkShell::State::schedule_release(ShellWindow& w) {
  const int after = config.main_window.release_hidden_after_ms;
  if (w.view == nullptr || after <= 0 || w.release_timer != 0) return;
  auto due = std::make_unique<ReleaseDue>(ReleaseDue{weak_from_this(), w.label});
  w.release_timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after), &State::on_release_due, due.release(), free_due);
}

void GtkShell::State::cancel_release(ShellWindow& w) {
  if (w.release_timer == 0) return;
  g_source_remove(w.release_timer);
  w.release_timer = 0;
}

gboolean GtkShell::State::on_release_due(gpointer data) {
  const auto* due = static_cast<ReleaseDue*>(data);
  const auto self = due->shell.lock();
  ShellWindow* w = self ? self->find(due->label) : nullptr;
  if (w != nullptr) {
    w->release_timer = 0;  // this source ends now
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window)) && w->view != nullptr && w->reveal_timer == 0) {
      // A page that cannot be asked (it does not listen) holds nothing.
      if (w->loading) {
        // A page still loading is not torn down under WebKit's feet (nor
        // asked before it can answer): it is looked at again later.
        self->schedule_release(*w);
      } else if (!w->listening.contains(RELEASE_EVENT)) {
        self->release_view(*w);
      } else if (!self->ask_page(*w, false)) {
        self->schedule_release(*w);  // the last question is still unanswered
      }
    }
  }
  return G_SOURCE_REMOVE;
}

bool GtkShell::State::ask_page(ShellWindow& w, bool reveal) {
  if (w.view == nullptr || w.asking) return false;
  w.asking = true;
  auto ask = std::make_unique<PageAsk>(PageAsk{weak_from_this(), w.label, w.view, reveal});
  wk().webkit_web_view_evaluate_javascript(w.view, ASK_SCRIPT, -1, nullptr, nullptr, nullptr, &State::on_page_answer,
                                           ask.release());
  return true;
}

void GtkShell::State::on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PageAsk> ask(static_cast<PageAsk*>(data));
  GError* raw = nullptr;
  JSCValue* value =
      wk().webkit_web_view_evaluate_javascript_finish(reinterpret_cast<WebKitWebView*>(source), result, &raw);
  ErrorPtr error(raw);
  PageAnswer answer;
  if (value != nullptr) {
    if (wk().jsc_value_is_string(value)) {
      const GText text(wk().jsc_value_to_string(value));
      if (text) answer = read_page_answer(text.get());
    }
    g_object_unref(value);
  }
  const auto self = ask->shell.lock();
  ShellWindow* w = self ? self->find(ask->label) : nullptr;
  if (w == nullptr || w->view != ask->view) return;  // that page is gone
  w->asking = false;
  if (ask->reveal) {
    if (w->reveal_timer == 0) return;  // hidden again meanwhile
    const bool ready = answer.painted && (w->screen.empty() || answer.screen == w->screen);
    if (ready) {
      self->reveal(*w);
    } else if (g_get_monotonic_time() >= w->reveal_deadline) {
      self->reveal_unpainted(*w);
    }
    return;
  }
  if (gtk_widget_get_visible(GTK_WIDGET(w->window))) return;  // shown again meanwhile
  // A page that holds something (or cannot say) is kept and asked again later.
  if (answer.holds) {
    self->schedule_release(*w);
  } else {
    w->screen = answer.screen;
    self->release_view(*w);
  }
}

void GtkShell::State::release_view(ShellWindow& w) {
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
  w.loading = false;
  w.asking = false;
  w.released = true;
  // The page made again shows the screen this one showed.
  if (!w.screen.empty()) {
    try {
      w.held.try_emplace(std::string(SHOW_EVENT), event_script(SHOW_EVENT, w.screen));
    } catch (const std::exception&) {
      // a screen name that cannot be written is not brought back
    }
  }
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

// A window whose page was let go is shown once the page made again has
// painted the state on the screen it showed, so the owner never sees a blank
// or half-painted window; should the page not say so in time, it is shown
// anyway. The settings window's first show waits the same way when the
// configuration asks (else it shows at once, over its page's background).
// Returns false when the window is shown at once as usual.
bool GtkShell::State::show_when_painted(ShellWindow& w) {
  if (gtk_widget_get_visible(GTK_WIDGET(w.window))) return false;
  if (w.reveal_timer != 0) return true;  // already on its way
  const bool first_waits = config.main_window.first_show_when_painted && w.label == config.main_window.label;
  if (w.view != nullptr || !(w.released || first_waits)) return false;
  make_view(w);
  if (w.view == nullptr) return false;
  cancel_release(w);
  w.reveal_deadline = g_get_monotonic_time() + gint64{config.main_window.reveal_within_ms} * 1000;
  auto due = std::make_unique<ReleaseDue>(ReleaseDue{weak_from_this(), w.label});
  w.reveal_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, REVEAL_POLL_MS, &State::on_reveal_due, due.release(), free_due);
  return true;
}

// A screen asked for since the page was let go is the one the page made
// again shows (the tray's Settings item asks for "settings" whichever screen
// the released page showed), so its window waits for that screen's paint.
void GtkShell::State::asked_to_show(std::string_view screen, bool hold) {
  for (auto& [label, w] : windows) {
    const bool remade = (w->view == nullptr && w->released) || w->reveal_timer != 0;
    const bool heard = hold || (w->view != nullptr && w->listening.contains(SHOW_EVENT));
    if (remade && heard) w->screen = std::string(screen);
  }
}

gboolean GtkShell::State::on_reveal_due(gpointer data) {
  const auto* due = static_cast<ReleaseDue*>(data);
  const auto self = due->shell.lock();
  ShellWindow* w = self ? self->find(due->label) : nullptr;
  if (w == nullptr) return G_SOURCE_REMOVE;
  if (g_get_monotonic_time() >= w->reveal_deadline) {
    w->reveal_timer = 0;  // this source ends now
    self->reveal_unpainted(*w);
    return G_SOURCE_REMOVE;
  }
  if (w->listening.contains(RELEASE_EVENT)) self->ask_page(*w, true);
  return G_SOURCE_CONTINUE;
}

void GtkShell::State::reveal(ShellWindow& w) {
  if (w.reveal_timer != 0) {
    g_source_remove(w.reveal_timer);
    w.reveal_timer = 0;
  }
  w.screen.clear();
  gtk_widget_show(GTK_WIDGET(w.window));
  gtk_window_deiconify(w.window);
  gtk_window_present(w.window);
}

// The page made again has not painted in time: the window shows anyway, and
// says so on stderr (a machine too busy, or a page that never paints).
void GtkShell::State::reveal_unpainted(ShellWindow& w) {
  std::fprintf(stderr, "tovlane shell: window \"%s\" shown before its page painted\n", w.label.c_str());
  reveal(w);
}

// Hidden again before it appeared: the page made for the show is let go in
// time, as any hidden window's.
void GtkShell::State::cancel_reveal(ShellWindow& w) {
  if (w.reveal_timer == 0) return;
  g_source_remove(w.reveal_timer);
  w.reveal_timer = 0;
  schedule_release(w);
}

// WebKit's libraries stay loaded for the life of the process (their types
// cannot be unregistered), but the pages they left resident need not stay.
gboolean GtkShell::State::on_page_return_due(gpointer data) {
  auto* self = static_cast<State*>(data);
  self->page_return_timer = 0;  // this source ends now
  if (self->context == nullptr) self->pages_returned += return_webkit_pages();
  return G_SOURCE_REMOVE;
}

// WebKit does not end the network process of a context it finalizes (and
// the next context starts one of its own), so the shell ends its own
// children running WebKit's network process once no context is left.
void GtkShell::State::end_network_processes() {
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

}  // namespace tovlane
