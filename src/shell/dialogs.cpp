// The native dialogs and the desktop's opener: folder and save choosers shown
// on the main thread for a thread that waits for the answer (every wait ends
// when the main loop does), and opening a path or address with the program
// the desktop chooses, in an environment without the shell's own variables.
#include "shell/gtk_shell_state.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovlane {

using namespace shell_private;

namespace shell_private {

// The one filter of a save dialog: its name and the extension it shows.
struct ChooserFilter {
  std::string name;
  std::string extension;  // empty: no filter
};

// A native chooser's answer, waited for by the thread that asked.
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

}  // namespace shell_private

namespace {

struct ChooserLink {
  std::weak_ptr<GtkShell::State> shell;
  std::shared_ptr<Pick> pick;
};

}  // namespace

void GtkShell::State::finish_picks() {
  std::vector<std::shared_ptr<Pick>> open;
  {
    std::lock_guard lock(picks_mutex);
    open.swap(picks);
  }
  for (auto& p : open) p->finish(std::nullopt);
}

void GtkShell::State::on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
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
  if (const auto self = link->shell.lock(); self && self->open_dialog == dialog) self->open_dialog = nullptr;
  // Dropped after this emission ends; that also frees the link.
  post_to_main([dialog] { g_object_unref(dialog); });
}

void GtkShell::State::open_chooser(const std::shared_ptr<Pick>& pick, bool save, const std::string& title,
                                   const std::string& start, const std::string& name, const ChooserFilter& filter) {
  // A second press of the button behind a dialog (or another page's ask)
  // while one is open answers as a cancelled pick: the owner is still
  // answering the first, and a stack of identical dialogs helps nobody. The
  // open one stays where it is, in front of its window, since it is modal.
  if (open_dialog != nullptr) return pick->finish(std::nullopt);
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
  // Modal to its window: the page behind it takes no input until it is answered.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto link = std::make_unique<ChooserLink>(ChooserLink{weak_from_this(), pick});
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(&State::on_chooser_response), link.release(),
      [](gpointer data, GClosure*) { std::unique_ptr<ChooserLink> owned(static_cast<ChooserLink*>(data)); },
      GConnectFlags{});
  open_dialog = GTK_NATIVE_DIALOG(chooser);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::optional<std::string> GtkShell::State::pick_blocking(bool save, std::string_view title, std::string_view start,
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

}  // namespace tovlane
