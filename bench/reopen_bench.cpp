// Opens the running application's settings window one way and prints how
// long the window took to appear (from the request to the window mapped on the
// display): "open_ms N". Ways: "click" (the tray icon's left click), "settings"
// and "update" (the tray menu's "Settings" and "Check for updates"), "launch"
// (the program started again, as a second launch). Asks the application's tray
// over the session bus, as a desktop's tray host does; watches the display,
// which has no window manager (bench/reopen.sh runs it).
//   reopen_bench WAY APP_PID [PROGRAM]
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "window_title.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Variant call(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
             const char* method, GVariant* args) {
  GError* error = nullptr;
  Variant reply{g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error)};
  if (error != nullptr) g_error_free(error);
  return reply;
}

// The menu entry whose label is `label`, or none.
std::optional<int> menu_entry(GDBusConnection* bus, const std::string& item, const char* label) {
  const Variant layout = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!layout) return std::nullopt;
  Variant root{g_variant_get_child_value(layout.get(), 1)};
  Variant children{g_variant_get_child_value(root.get(), 2)};
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    Variant boxed{g_variant_get_child_value(children.get(), i)};
    Variant child{g_variant_get_variant(boxed.get())};
    int id = 0;
    GVariant* props = nullptr;
    g_variant_get(child.get(), "(i@a{sv}@av)", &id, &props, nullptr);
    const Variant props_ref{props};
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && std::strcmp(text, label) == 0) return id;
  }
  return std::nullopt;
}

// Waits for a top-level window titled `title` to be mapped; false after `limit`.
bool mapped(Display* d, const char* title, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && titled(d, e.xmap.window, title)) return true;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 5);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "launch") == 0 && argc < 4)) {
    std::fprintf(stderr, "usage: reopen_bench click|settings|update|launch APP_PID [PROGRAM]\n");
    return 2;
  }
  const std::string way = argv[1];
  const std::string item = std::string("org.kde.StatusNotifierItem-") + argv[2] + "-1";
  Display* d = XOpenDisplay(nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (d == nullptr || bus == nullptr) {
    std::fprintf(stderr, "reopen_bench: no display or no session bus\n");
    return 1;
  }
  // The tray is there once its menu answers.
  const char* label = way == "update" ? "Check for updates" : "Settings";
  std::optional<int> entry;
  for (auto until = Clock::now() + std::chrono::seconds(60); !(entry = menu_entry(bus, item, label));) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "reopen_bench: the tray of %s has no \"%s\"\n", argv[2], label);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  const auto start = Clock::now();
  pid_t launched = 0;
  if (way == "click") {
    (void)call(bus, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  } else if (way == "settings" || way == "update") {
    (void)call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", *entry, "clicked", g_variant_new_int32(0), 0u));
  } else if (way == "launch") {
    char* args[] = {argv[3], nullptr};
    if (posix_spawn(&launched, argv[3], nullptr, nullptr, args, environ) != 0) {
      std::fprintf(stderr, "reopen_bench: %s did not start\n", argv[3]);
      return 1;
    }
  } else {
    std::fprintf(stderr, "reopen_bench: no way called %s\n", way.c_str());
    return 2;
  }
  const bool shown = mapped(d, "Tovlane", std::chrono::seconds(60));
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000.0;
  if (launched != 0) ::waitpid(launched, nullptr, 0);
  if (!shown) {
    std::fprintf(stderr, "reopen_bench: the window did not appear\n");
    return 1;
  }
  std::printf("open_ms %.1f\n", ms);
  g_object_unref(bus);
  XCloseDisplay(d);
  return 0;
}
