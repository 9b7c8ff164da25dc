// The settings window's own buttons over its page. The window draws no title
// bar and no title text: its close, minimise and maximise buttons float over
// the page's top bar, on the side (or sides) the desktop's decoration layout
// puts them (GtkSettings' gtk-decoration-layout, which GTK reads from the
// desktop, "close,minimize,maximize:" at the left, ":minimize,maximize,close"
// at the right), and move when the owner changes it. The page is told how much
// of its top bar each side's buttons cover, as two CSS custom properties in a
// user style sheet (--tovlane-window-buttons-start and -end, in pixels), which
// applies from the page's first paint and restyles it live on a change.
#include "shell/gtk_shell_state.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace tovlane {

using namespace shell_private;

namespace {

constexpr const char* WINDOW_BUTTONS_CLASS = "tovlane-window-buttons";

// The layout's two sides: what goes at the window's left, and at its right.
std::pair<std::string, std::string> layout_sides() {
  gchar* raw = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-decoration-layout", &raw, nullptr);
  const GText layout(raw);
  const std::string_view text = layout ? layout.get() : "";
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Whether a side of the layout holds anything this window draws (a window
// without an application menu draws no "menu").
bool draws_something(std::string_view side) {
  while (!side.empty()) {
    const auto comma = side.find(',');
    const std::string_view item = side.substr(0, comma);
    if (item == "close" || item == "minimize" || item == "maximize" || item == "icon") return true;
    if (comma == std::string_view::npos) break;
    side.remove_prefix(comma + 1);
  }
  return false;
}

// How far into the page, from its own edge, one side's buttons reach.
int side_room(GtkWidget* bar, GtkWidget* page_area, bool start) {
  if (bar == nullptr || !gtk_widget_get_visible(bar)) return 0;
  int width = gtk_widget_get_allocated_width(bar);
  int x = 0, y = 0;
  const bool placed = gtk_widget_get_mapped(bar) && width > 1 &&
                      gtk_widget_translate_coordinates(bar, page_area, 0, 0, &x, &y);
  if (!placed) {
    // Not laid out yet (the page is made as the window is first shown): the
    // bar will take its natural width at its edge.
    gtk_widget_get_preferred_width(bar, nullptr, &width);
    return width;
  }
  return start ? x + width : gtk_widget_get_allocated_width(page_area) - x;
}

}  // namespace

void GtkShell::State::overlay_title_bar(ShellWindow& w) {
  gtk_window_set_titlebar(w.window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));  // never shown
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(w.window), overlay);
  gtk_widget_show(overlay);
  w.holder = GTK_CONTAINER(overlay);
  for (const bool start : {true, false}) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    g_object_set(bar, "spacing", 0, nullptr);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));  // no title text
    GtkStyleContext* style = gtk_widget_get_style_context(bar);
    gtk_style_context_add_class(style, WINDOW_BUTTONS_CLASS);
    gtk_style_context_add_class(style, start ? "tovlane-start" : "tovlane-end");
    gtk_widget_set_halign(bar, start ? GTK_ALIGN_START : GTK_ALIGN_END);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    g_signal_connect(bar, "size-allocate", G_CALLBACK(&State::on_buttons_allocated), &w);
    (start ? w.buttons_start : w.buttons_end) = bar;
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-decoration-layout", G_CALLBACK(&State::on_decoration_layout), &w);
  }
  place_window_buttons(w);
}

// Each bar shows only its own side of the layout, so neither reaches over the
// middle of the page's top bar, which stays the window's drag region.
void GtkShell::State::place_window_buttons(ShellWindow& w) {
  if (w.buttons_start == nullptr) return;
  const auto [start, end] = layout_sides();
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(w.buttons_start), (start + ":").c_str());
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(w.buttons_end), (":" + end).c_str());
  gtk_widget_set_visible(w.buttons_start, draws_something(start));
  gtk_widget_set_visible(w.buttons_end, draws_something(end));
  tell_button_room(w);
}

void GtkShell::State::on_decoration_layout(GObject*, GParamSpec*, gpointer data) {
  place_window_buttons(*static_cast<ShellWindow*>(data));
}

void GtkShell::State::on_buttons_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  tell_button_room(*static_cast<ShellWindow*>(data));
}

// The page's room for the buttons, as a user style sheet of its web view;
// written again only when it changes.
void GtkShell::State::tell_button_room(ShellWindow& w) {
  if (w.buttons_start == nullptr || w.content == nullptr) return;
  GtkWidget* page_area = GTK_WIDGET(w.holder);
  char css[160];
  std::snprintf(css, sizeof css, ":root { --tovlane-window-buttons-start: %dpx; --tovlane-window-buttons-end: %dpx; }",
                side_room(w.buttons_start, page_area, true), side_room(w.buttons_end, page_area, false));
  if (w.button_room == css) return;
  w.button_room = css;
  wk().webkit_user_content_manager_remove_all_style_sheets(w.content);
  WebKitUserStyleSheet* sheet = wk().webkit_user_style_sheet_new(
      css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  wk().webkit_user_content_manager_add_style_sheet(w.content, sheet);
  wk().webkit_user_style_sheet_unref(sheet);
}

}  // namespace tovlane
