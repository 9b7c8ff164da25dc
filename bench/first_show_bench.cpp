// The settings window's first show, in a fresh process: from the show until
// the window is mapped, and until the page has painted the application's
// state (the web view and its processes made, the page loaded, ui_state
// answered and painted, two frames drawn). Prints "first_show_mapped_ms N" and
// "first_show_ms N". With --when-painted the window waits for its page's paint
// before it maps (else it maps at once, over the page's background). Needs a
// display: run it through bench/window.sh.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/blocking_pool.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "shell/gtk_shell.hpp"
#include "support/fakes.hpp"
#include "support/gui_pump.hpp"
#include "support/page_assets.hpp"

using namespace tovlane;
using namespace std::chrono_literals;

namespace {

// Reports once the status chip holds the application's first answer and two
// frames have been drawn since.
constexpr const char* MARKER = R"JS("use strict";
document.addEventListener("DOMContentLoaded", () => {
  const chip = document.getElementById("chip");
  const painted = () =>
    requestAnimationFrame(() => requestAnimationFrame(() => window.__TOVLANE__.invoke("painted", null)));
  const watch = new MutationObserver(() => {
    if (chip.textContent === "starting") return;
    watch.disconnect();
    painted();
  });
  watch.observe(chip, { childList: true, characterData: true, subtree: true });
});
)JS";

}  // namespace

int main(int argc, char** argv) {
  if (auto display = GtkShell::open_display(); !display) {
    std::fprintf(stderr, "first_show_bench: %s\n", display.error().c_str());
    return 1;
  }
  const fakes::PageWithScript assets(MARKER);
  fakes::AppRig rig(fakes::ready_config());
  rig.run_server();
  BlockingPool pool;
  std::optional<CommandContext> ctx;
  std::optional<std::chrono::steady_clock::time_point> painted;
  auto start = std::chrono::steady_clock::now();
  ShellHandlers handlers;
  handlers.command = [&](std::string label, std::string name, nlohmann::json args, Reply reply) {
    if (std::getenv("TOVLANE_BENCH_TRACE"))
      std::fprintf(stderr, "%s at %.1f ms\n", name.c_str(),
                   std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 1000.0);
    if (name == "painted") {
      painted = std::chrono::steady_clock::now();
      return reply(nullptr);
    }
    handle_command(*ctx, std::move(label), std::move(name), std::move(args), std::move(reply));
  };
  ShellConfig config;
  config.main_window.first_show_when_painted = argc > 1 && std::strcmp(argv[1], "--when-painted") == 0;
  GtkShell shell(config, assets.table, std::move(handlers));
  ctx.emplace(CommandContext{*rig.shared, shell, pool, [](bool) { return true; }, "0.9.19"});

  std::optional<std::chrono::steady_clock::time_point> mapped;
  GtkWindow* window = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role != nullptr && std::strcmp(role, "main") == 0) window = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  if (window == nullptr) {
    std::fprintf(stderr, "first_show_bench: no settings window\n");
    return 1;
  }
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto& at = *static_cast<std::optional<std::chrono::steady_clock::time_point>*>(data);
                     if (!at) at = std::chrono::steady_clock::now();
                     return FALSE;
                   }),
                   &mapped);

  const auto shown = start = std::chrono::steady_clock::now();
  shell.window_show("main");
  if (!fakes::pump_until([&] { return painted.has_value() && mapped.has_value(); }, 60s)) {
    std::fprintf(stderr, "first_show_bench: the page never painted\n");
    return 1;
  }
  const auto since = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - shown).count() / 1000.0;
  };
  std::printf("first_show_mapped_ms %.1f\n", since(*mapped));
  std::printf("first_show_ms %.1f\n", since(*painted));
  return 0;
}
