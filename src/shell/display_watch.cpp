#include "shell/display_watch.hpp"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace tovlane {
namespace {

std::function<void()>& lost_handler() {
  static std::function<void()> handler;
  return handler;
}

[[noreturn]] void display_lost() {
  // Main thread only. Should the handler itself meet the dead display again,
  // the process ends there.
  static bool running = false;
  if (!running) {
    running = true;
    std::fprintf(stderr, "tovlane shell: the display connection was lost\n");
    if (const auto& handler = lost_handler()) {
      try {
        handler();
      } catch (...) {
        std::fprintf(stderr, "tovlane shell: the handler of the display's loss failed\n");
      }
    }
  }
  std::fflush(nullptr);
  ::_exit(0);
}

#ifdef GDK_WINDOWING_X11
int on_x_io_error(Display*) { display_lost(); }
#endif

int connection_fd(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return ConnectionNumber(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
  (void)display;
  return -1;
}

}  // namespace

void watch_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(&on_x_io_error);
#endif
  const int fd = connection_fd(display);
  if (fd < 0) return;
  // Sources are checked in order of priority, and a ready one keeps those of
  // lower priority from being checked in that turn: GDK's event source, which
  // would end the process, never gets to look at the dead connection.
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer) -> gboolean { display_lost(); }), nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void set_display_lost_handler(std::function<void()> handler) { lost_handler() = std::move(handler); }

}  // namespace tovlane
