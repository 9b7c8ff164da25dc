// Renders every screen of the settings page, as the real shell shows it to
// the owner, into PNG files: both palettes, the window's default size and its
// narrowest, each screen scrolled page by page, from an application over the
// stand-ins with something on every screen, and the window's buttons at the
// left and at the right. render_pages.js drives the page,
// made afresh for each step so no picture carries an earlier one's typing or
// refusal; this program hands out the steps, answers the page, switches the
// palette and the size, and takes the pictures of the window.
//   render_pages OUT_FOLDER      (in a display: scripts/render_pages.sh)
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking_pool.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "shell/gtk_shell.hpp"
#include "support/gui_pump.hpp"
#include "support/page_assets.hpp"
#include "support/ui_scenes.hpp"

using namespace tovlane;
using namespace std::chrono_literals;

namespace {

GtkWindow* settings_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role != nullptr && std::string_view(role) == "main") found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// The first widget of a type named `type` under `root`, or none.
GtkWidget* find_widget(GtkWidget* root, std::string_view type) {
  if (type == G_OBJECT_TYPE_NAME(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next)
    found = find_widget(GTK_WIDGET(l->data), type);
  g_list_free(children);
  return found;
}

// The window as it is on the screen, into a PNG file.
bool picture(const std::filesystem::path& file) {
  GtkWindow* window = settings_window();
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (gdk == nullptr) return false;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (pixels == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved;
}

// Answers after the window has had a moment to draw what the page just drew.
void later(Reply reply, std::function<std::expected<nlohmann::ordered_json, std::string>()> work) {
  struct Task {
    Reply reply;
    std::function<std::expected<nlohmann::ordered_json, std::string>()> work;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 250,
      [](gpointer data) -> gboolean {
        auto* task = static_cast<Task*>(data);
        task->reply(task->work());
        return G_SOURCE_REMOVE;
      },
      new Task{std::move(reply), std::move(work)}, [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_pages OUT_FOLDER\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  // The pictures are the scenes' owner's, whose home the page shows paths
  // from (the wrapper gives the desktop's folders of its own, so nothing is
  // written there).
  ::setenv("HOME", scenes::HOME, 1);
  if (auto display = GtkShell::open_display(); !display) {
    std::fprintf(stderr, "render_pages: %s\n", display.error().c_str());
    return 1;
  }
  const fakes::PageWithScript assets(fakes::read_file(TOVLANE_RENDER_JS));
  auto rig = scenes::running();
  BlockingPool pool;
  std::optional<CommandContext> ctx;
  std::unique_ptr<GtkShell> shell;
  std::optional<std::string> done;
  int pictures = 0;
  std::atomic<int> reads = 0;  // the state's readings answered so far

  const auto set_scene = [&](const std::string& scene) {
    std::lock_guard lock(rig->shared->mutex);
    App& app = rig->app();
    if (scene == "copying") {
      scenes::copying(*rig);
    } else {
      app.picked = {};
      app.move = {};
    }
  };

  // What the page shows, one step for each page made (render_pages.js): every
  // screen over the running scene and the storage screen over a move, then the
  // close-ups and the refusal, in each palette and window size.
  std::vector<nlohmann::ordered_json> steps;
  std::size_t next = 0;
  const WindowConfig w;
  for (const char* scheme : {"light", "dark"}) {
    for (const auto& [width, height] : {std::pair{w.width, w.height}, std::pair{w.min_width, w.min_height}}) {
      const nlohmann::ordered_json at{{"scheme", scheme}, {"width", width}, {"height", height}};
      const auto step = [&](nlohmann::ordered_json more) {
        more.insert(at.begin(), at.end());
        steps.push_back(std::move(more));
      };
      for (const char* screen : {"storage", "account", "token", "discord", "capture", "settings"})
        step({{"kind", "screen"}, {"screen", screen}, {"scene", "running"}});
      step({{"kind", "screen"}, {"screen", "storage"}, {"scene", "copying"}});
      // The window's buttons where the desktop puts them: at the left, at the right.
      for (const char* side : {"left", "right"}) step({{"kind", "buttons"}, {"side", side}});
      step({{"kind", "close-ups"}});
      step({{"kind", "refusal"}});
    }
  }

  std::string desktop_layout;
  {
    gchar* layout = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout, nullptr);
    if (layout != nullptr) desktop_layout = layout;
    g_free(layout);
  }
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, nlohmann::json args, Reply reply) {
    if (name == "render_next") return reply(next < steps.size() ? steps[next++] : nlohmann::ordered_json());
    if (name == "render_scheme") {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   args.value("dark", false) ? TRUE : FALSE, nullptr);
      return reply(nullptr);
    }
    // The desktop's layout of the window's buttons: at the left, at the
    // right, or ("") the one this display started with.
    if (name == "render_layout") {
      const std::string side = args.value("side", "");
      const std::string layout = side == "left"    ? "close,minimize,maximize:"
                                 : side == "right" ? "menu:minimize,maximize,close"
                                                   : desktop_layout;
      g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", layout.c_str(), nullptr);
      return later(std::move(reply), [] { return std::expected<nlohmann::ordered_json, std::string>(nullptr); });
    }
    if (name == "render_size") {
      if (GtkWindow* window = settings_window())
        gtk_window_resize(window, args.value("width", 760), args.value("height", 640));
      return reply(nullptr);
    }
    // The page holds the keyboard focus, as it does in a window the owner
    // is using, so that its focus rings draw.
    if (name == "render_focus") {
      if (GtkWindow* window = settings_window()) {
        gtk_window_present(window);
        if (GtkWidget* view = find_widget(GTK_WIDGET(window), "WebKitWebView")) gtk_widget_grab_focus(view);
      }
      return later(std::move(reply), [] { return std::expected<nlohmann::ordered_json, std::string>(nullptr); });
    }
    if (name == "render_scene") {
      set_scene(args.value("scene", "running"));
      shell->emit("tovlane://changed", nullptr);
      return reply(nullptr);
    }
    if (name == "render_shot") {
      const auto file = out / (args.value("name", "page") + ".png");
      return later(std::move(reply), [&pictures, file]() -> std::expected<nlohmann::ordered_json, std::string> {
        if (!picture(file)) return std::unexpected("could not take " + file.string());
        ++pictures;
        return nullptr;
      });
    }
    if (name == "render_reads") return reply(reads.load());
    // "Link" is refused, so that a refusal can be seen where the page keeps it.
    if (name == "link_discord_user") return reply(std::unexpected(std::string("That id is not a Discord user.")));
    if (name == "render_done") {
      done = args.value("error", "");
      return reply(nullptr);
    }
    // The scenes hold their accounts already and no server program stands
    // beside this tool: the page's own reading of the accounts gets the view.
    if (name == "list_accounts") name = "ui_state";
    if (name == "ui_state") {
      // Counted once the answer is on its way, so a later count is answered after it.
      reply = [&reads, answer = std::move(reply)](std::expected<nlohmann::ordered_json, std::string> result) {
        answer(std::move(result));
        ++reads;
      };
    }
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  shell = std::make_unique<GtkShell>(ShellConfig{}, assets.table, std::move(handlers));
  ctx.emplace(CommandContext{*rig->shared, *shell, pool, [](bool) { return true; }, "0.9.19"});
  shell->window_show("main");
  if (!fakes::pump_until([&] { return done.has_value(); }, 600s)) {
    std::fprintf(stderr, "render_pages: the page did not finish\n");
    return 1;
  }
  if (!done->empty()) {
    std::fprintf(stderr, "render_pages: %s\n", done->c_str());
    return 1;
  }
  std::printf("%d pictures in %s\n", pictures, out.c_str());
  return 0;
}
