// The settings window's chrome in the real shell over the real page: its
// buttons sit where the desktop's decoration layout puts them (left, right,
// or split) and move when the layout changes, while the page's top bar keeps
// its wordmark and chip clear of them; and a first show never shows a frame
// that is not the page's: until the page paints, the window shows the page's
// own background in the palette it is about to paint in. Runs in a virtual
// display (run_gui_test.sh); skips where WebKit cannot show a page.
//
// Every wait is for something the program does; the limits only guard
// against a hang.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "interface/shell_config.hpp"
#include "main/dispatcher.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/webkit_api.hpp"
#include "support/gui_pump.hpp"
#include "support/page_assets.hpp"
#include "support/ui_scenes.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::pump_for;
using fakes::pump_until;

namespace {

constexpr auto HANG = 60s;

// "test:look": reports where the top bar, its wordmark and its chip are.
// Every page reports "painted" once the state's first answer is on the screen.
constexpr const char* LOOKER = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  };
  document.addEventListener("DOMContentLoaded", () => {
    T.listen("test:look", () =>
      T.invoke("report", {
        what: "look",
        bar: box(document.querySelector("header.top")),
        mark: box(document.querySelector("header.top .wordmark")),
        chip: box(document.getElementById("chip")),
      }),
    );
    const chip = document.getElementById("chip");
    const watch = new MutationObserver(() => {
      if (chip.textContent === "starting") return;
      watch.disconnect();
      T.invoke("report", { what: "painted" });
    });
    watch.observe(chip, { childList: true, characterData: true, subtree: true });
  });
})();
)JS";

// The same, but the page is held from painting anything for a few seconds
// first, as a page on a slow first show is.
const std::string HELD = std::string(R"JS("use strict";
{ const until = Date.now() + 4000; while (Date.now() < until) {} }
)JS") + LOOKER;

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

void each_widget(GtkWidget* root, const std::function<void(GtkWidget*)>& fn) {
  fn(root);
  if (!GTK_IS_CONTAINER(root)) return;
  // Internal children too: a header bar's buttons are in boxes of its own.
  GList* children = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(root), [](GtkWidget* w, gpointer list) { *static_cast<GList**>(list) = g_list_append(*static_cast<GList**>(list), w); },
      &children);
  for (GList* l = children; l != nullptr; l = l->next) each_widget(GTK_WIDGET(l->data), fn);
  g_list_free(children);
}

// The real shell showing the settings page (with `script` added) over a
// running application, the real dispatcher answering it.
class PageRig {
 public:
  explicit PageRig(std::string script, ShellConfig config = ShellConfig{})
      : assets_(std::move(script)), rig_(scenes::running()) {
    ShellHandlers handlers;
    handlers.command = [this](std::string label, std::string name, nlohmann::json args, Reply reply) {
      if (name == "report") {
        reports.push_back(args);
        return reply(nullptr);
      }
      if (name == "list_accounts") name = "ui_state";  // no server program stands beside the scene
      handle_command(*ctx_, std::move(label), std::move(name), std::move(args), std::move(reply));
    };
    shell = std::make_unique<GtkShell>(config, assets_.table, std::move(handlers));
    ctx_.emplace(CommandContext{*rig_->shared, *shell, pool_, [](bool) { return true; }, "0.9.19"});
  }
  ~PageRig() {
    shell.reset();
    pump_for(50ms);
  }
  PageRig(const PageRig&) = delete;
  PageRig& operator=(const PageRig&) = delete;

  long count(std::string_view what) const {
    return std::ranges::count_if(reports, [&](const nlohmann::json& r) { return r.value("what", "") == what; });
  }
  bool painted() { return pump_until([&] { return count("painted") > 0; }, HANG); }
  std::optional<nlohmann::json> look() {
    const auto before = count("look");
    shell->emit_until_heard("test:look", nullptr);
    if (!pump_until([&] { return count("look") > before; }, HANG)) return std::nullopt;
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->value("what", "") == "look") return *it;
    return std::nullopt;
  }

  std::vector<nlohmann::json> reports;
  std::unique_ptr<GtkShell> shell;

 private:
  const fakes::PageWithScript assets_;
  std::unique_ptr<fakes::AppRig> rig_;
  BlockingPool pool_;
  std::optional<CommandContext> ctx_;
};

#define NEED_A_PAGE()                                                    \
  if (auto display = GtkShell::open_display(); !display)                 \
    GTEST_SKIP() << "no display here: " << display.error();              \
  if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error()

// A window button as laid out over the page: its kind and where it lies.
struct Button {
  std::string kind;
  int x, y, width, height;
};

// The settings window's visible title-bar buttons, left to right, in the
// page's coordinates (the window's frame, when it draws one, is outside).
std::vector<Button> buttons_over_page() {
  std::vector<Button> out;
  GtkWindow* window = settings_window();
  if (window == nullptr) return out;
  GtkWidget* page_area = gtk_bin_get_child(GTK_BIN(window));
  each_widget(GTK_WIDGET(window), [&](GtkWidget* w) {
    GtkStyleContext* style = gtk_widget_get_style_context(w);
    if (!GTK_IS_BUTTON(w) || !gtk_widget_is_visible(w) || !gtk_widget_get_mapped(w) ||
        !gtk_style_context_has_class(style, "titlebutton"))
      return;
    Button b{"", 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
    for (const char* kind : {"close", "minimize", "maximize"})
      if (gtk_style_context_has_class(style, kind)) b.kind = kind;
    if (!gtk_widget_translate_coordinates(w, page_area, 0, 0, &b.x, &b.y)) return;
    out.push_back(b);
  });
  std::ranges::sort(out, {}, &Button::x);
  return out;
}

int page_width() {
  GtkWindow* window = settings_window();
  return window != nullptr ? gtk_widget_get_allocated_width(gtk_bin_get_child(GTK_BIN(window))) : 0;
}

struct Layout {
  const char* setting;                 // gtk-decoration-layout
  std::vector<std::string> left, right;  // the buttons at each side, left to right
};

std::string kinds(const std::vector<Button>& buttons) {
  std::string out;
  for (const Button& b : buttons) out += (out.empty() ? "" : ",") + b.kind;
  return out;
}

// Whether the buttons lie as the layout says: at their sides, in order,
// 12 or more pixels in from the edge, centred on the 40-pixel top bar.
void expect_buttons_at(const Layout& layout, const std::vector<Button>& buttons, int width) {
  std::vector<Button> left, right;
  for (const Button& b : buttons) (b.x + b.width / 2 < width / 2 ? left : right).push_back(b);
  std::string want_left, want_right;
  for (const auto& k : layout.left) want_left += (want_left.empty() ? "" : ",") + k;
  for (const auto& k : layout.right) want_right += (want_right.empty() ? "" : ",") + k;
  EXPECT_EQ(kinds(left), want_left) << layout.setting << ": the buttons at the left";
  EXPECT_EQ(kinds(right), want_right) << layout.setting << ": the buttons at the right";
  if (!left.empty()) {
    EXPECT_GE(left.front().x, 12) << layout.setting;
  }
  if (!right.empty()) {
    EXPECT_LE(right.back().x + right.back().width, width - 12) << layout.setting;
  }
  for (const Button& b : buttons) EXPECT_NEAR(b.y + b.height / 2.0, 20.0, 2.0) << layout.setting << " " << b.kind;
}

// Whether the page's top bar keeps its wordmark and chip clear of the buttons.
bool bar_clear_of(const nlohmann::json& look, const std::vector<Button>& buttons, int width) {
  int left_reach = 0, right_reach = width;
  for (const Button& b : buttons) {
    if (b.x + b.width / 2 < width / 2) left_reach = std::max(left_reach, b.x + b.width);
    else right_reach = std::min(right_reach, b.x);
  }
  return look["bar"]["top"].get<double>() == 0 && look["bar"]["bottom"].get<double>() == 40 &&
         look["mark"]["left"].get<double>() >= left_reach + 4 && look["chip"]["right"].get<double>() <= right_reach - 4;
}

// The colour at the middle of the page area, as the screen shows it.
std::optional<std::uint32_t> page_middle_colour() {
  GtkWindow* window = settings_window();
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (gdk == nullptr) return std::nullopt;
  GtkWidget* page_area = gtk_bin_get_child(GTK_BIN(window));
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(page_area, GTK_WIDGET(window), gtk_widget_get_allocated_width(page_area) / 2,
                                        gtk_widget_get_allocated_height(page_area) / 2, &x, &y))
    return std::nullopt;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
  if (shot == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

int colour_distance(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int shift : {16, 8, 0}) d += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
  return d;
}

void set_layout(const char* layout) {
  g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", layout, nullptr);
}

}  // namespace

// The first layout is the desktop's before the window is first shown; each
// later one is the owner changing it while the window is shown.
TEST(WindowChrome, TheButtonsFollowTheDesktopsLayoutAndTheTopBarLeavesThemRoom) {
  NEED_A_PAGE();
  const Layout layouts[] = {
      {"close,minimize,maximize:", {"close", "minimize", "maximize"}, {}},
      {"menu:minimize,maximize,close", {}, {"minimize", "maximize", "close"}},
      {"icon:close", {}, {"close"}},
      {"close:minimize,maximize", {"close"}, {"minimize", "maximize"}},
      {"maximize,minimize,close:", {"maximize", "minimize", "close"}, {}},
  };
  set_layout(layouts[0].setting);
  PageRig r(LOOKER);
  r.shell->window_show("main");
  ASSERT_TRUE(r.painted()) << "the page never painted";
  for (const Layout& layout : layouts) {
    set_layout(layout.setting);
    // Laid out anew, and the page restyled: both are waited for.
    std::vector<Button> buttons;
    std::optional<nlohmann::json> look;
    const int width = page_width();
    const auto want = layout.left.size() + layout.right.size();
    const bool settled = pump_until(
        [&] {
          buttons = buttons_over_page();
          // A button the bar made for the new layout is laid out a frame later.
          if (buttons.size() != want || std::ranges::any_of(buttons, [](const Button& b) { return b.width <= 1; }))
            return false;
          look = r.look();
          return look && bar_clear_of(*look, buttons, width);
        },
        HANG);
    EXPECT_TRUE(settled) << layout.setting << ": the top bar never left the buttons room: "
                         << (look ? look->dump() : "no answer") << " over " << kinds(buttons);
    expect_buttons_at(layout, buttons, width);
  }
}

// Held from painting for seconds, the page shows, from the moment the window
// maps, its own background in the palette it paints in: never white.
TEST(WindowChrome, AFirstShowShowsThePagesBackgroundBeforeThePagePaints) {
  NEED_A_PAGE();
  const WindowConfig wc;
  const struct {
    bool dark;
    std::uint32_t ground;
  } rows[] = {{true, wc.background_dark}, {false, wc.background_light}};
  for (const auto& row : rows) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", row.dark ? TRUE : FALSE, nullptr);
    PageRig r(HELD);
    r.shell->window_show("main");
    GtkWindow* window = settings_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, HANG));
    pump_for(300ms);  // drawn since
    EXPECT_EQ(r.count("painted"), 0) << "the page painted before its hold ended";
    const auto seen = page_middle_colour();
    ASSERT_TRUE(seen.has_value());
    EXPECT_LE(colour_distance(*seen, row.ground), 6)
        << (row.dark ? "dark" : "light") << ": the window showed #" << std::hex << *seen << ", not the page's #"
        << row.ground;
    EXPECT_TRUE(r.painted()) << "the page never painted";
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}
