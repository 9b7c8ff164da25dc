// A hidden window gives its page back.
//
// An owner opens the settings once and the app then sits in the tray for
// weeks: a window hidden for a while drops its web view, and once no window
// has one, the web context with WebKit's helper processes. The next show
// makes them again on the page (and screen) the window last showed. A few
// seconds after the last page went, the pages WebKit's libraries left
// resident in this process go back to the system.
#include "shell/gtk_shell_state.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tovlane {

using namespace shell_private;

namespace {

// How long after the last page went the shell gives WebKit's pages back: by
// then WebKit's helpers have ended, and pages they shared are this process's alone.
constexpr guint PAGE_RETURN_DELAY_S = 3;

// The timer of one hidden window: which shell, and which window.
struct ReleaseDue {
  std::weak_ptr<GtkShell::State> shell;
  std::string label;
};

}  // namespace

void GtkShell::State::on_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  cancel_release(*w);
  const int after = w->shell->config.main_window.release_hidden_after_ms;
  if (w->view == nullptr || after <= 0) return;
  auto due = std::make_unique<ReleaseDue>(ReleaseDue{w->shell->weak_from_this(), w->label});
  w->release_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(after), &State::on_release_due, due.release(),
      [](gpointer data) { std::unique_ptr<ReleaseDue> owned(static_cast<ReleaseDue*>(data)); });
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
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) self->release_view(*w);
  }
  return G_SOURCE_REMOVE;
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
