// The settings window's first show, in a fresh process: from the show until
// the page has painted the application's state (the web view and its
// processes made, the page loaded, ui_state answered and painted, two frames
// drawn). Prints "first_show_ms N". Needs a display: run it through
// bench/window.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

int main() {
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
  GtkShell shell(ShellConfig{}, assets.table, std::move(handlers));
  ctx.emplace(CommandContext{*rig.shared, shell, pool, [](bool) { return true; }, "0.9.19"});

  const auto shown = start = std::chrono::steady_clock::now();
  shell.window_show("main");
  if (!fakes::pump_until([&] { return painted.has_value(); }, 60s)) {
    std::fprintf(stderr, "first_show_bench: the page never painted\n");
    return 1;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(*painted - shown).count() / 1000.0;
  std::printf("first_show_ms %.1f\n", ms);
  return 0;
}
