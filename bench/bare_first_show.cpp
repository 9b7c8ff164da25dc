// The reference for the settings window's first show: a bare WebKitGTK window
// (760 x 640, WebKit linked, one small page) timed the same way, from its show
// (the web view made and the window shown) until the window is mapped, and
// until its page has drawn two frames. Prints "bare_first_show_mapped_ms N" and
// "bare_first_show_ms N". With --stay it then stays shown until it is ended, the reference for
// the idle cost of a shown page (bench/idle.sh). Needs a display: run it
// through bench/window.sh or bench/idle.sh.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PAGE =
    "<html><body><h1>reference</h1><p>a page</p><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'painted'; }));"
    "</script></body></html>";

struct Run {
  Clock::time_point start;
  double ms = -1;
  double mapped_ms = -1;
  bool stay = false;
};

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->mapped_ms < 0) run->mapped_ms = std::chrono::duration<double, std::milli>(Clock::now() - run->start).count();
  return FALSE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  auto* run = static_cast<Run*>(data);
  if (title == nullptr || std::strcmp(title, "painted") != 0 || run->ms >= 0) return;
  run->ms = std::chrono::duration<double, std::milli>(Clock::now() - run->start).count();
  if (run->stay) {
    std::printf("bare_first_show_ms %.1f\n", run->ms);
    std::fflush(stdout);
    return;
  }
  gtk_main_quit();
}

gboolean on_time_out(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 640);
  while (gtk_events_pending()) gtk_main_iteration();

  Run run{Clock::now()};
  run.stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &run);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &run);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
  gtk_widget_show(window);
  if (!run.stay) g_timeout_add_seconds(60, on_time_out, nullptr);
  gtk_main();
  if (run.ms < 0) {
    std::fprintf(stderr, "bare_first_show: the page never painted\n");
    return 1;
  }
  std::printf("bare_first_show_mapped_ms %.1f\n", run.mapped_ms);
  std::printf("bare_first_show_ms %.1f\n", run.ms);
  return 0;
}
