// The tray icon on the Linux desktop: a StatusNotifierItem exported on the
// session bus with GDBus (object "/StatusNotifierItem", bus name
// "org.kde.StatusNotifierItem-<pid>-1") with its menu exported by
// libdbusmenu-glib at "/MenuBar". A left click (Activate) and menu clicks come
// back through the two callbacks. The item registers with the
// StatusNotifierWatcher when one is on the bus and again whenever one appears;
// no watcher is not an error, the item simply waits for one.
//
// Main thread only: every call and every callback runs in the GLib main
// context. `bus` must be the shared session-bus connection (the one
// g_bus_get_sync gives), because libdbusmenu exports the menu on that one.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interface/shell_api.hpp"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace tovlane {

class SniTray {
 public:
  SniTray(GDBusConnection* bus, std::function<void(std::string_view id)> on_menu, std::function<void()> on_activate);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // Exports the item and its menu; fails when the image cannot be decoded, the
  // object cannot be exported or the bus name cannot be taken. Once only.
  std::expected<void, std::string> build(const std::vector<TrayEntry>& menu, std::string_view tooltip,
                                         const std::vector<std::uint8_t>& png);
  void set_tooltip(std::string_view tooltip);
  // Changes the text and enabled flag of the entry with the same id; an
  // unknown id changes nothing.
  void set_entry(const TrayEntry& entry);
  // False (and the old icon stays) when the PNG cannot be decoded.
  bool set_icon(const std::vector<std::uint8_t>& png);

  // The bus name the item owns once built.
  const std::string& bus_name() const { return bus_name_; }
  // Whether a watcher has been on the bus since the item was built.
  bool watcher_seen() const { return watcher_seen_; }

 private:
  struct GObjectUnref {
    void operator()(void* object) const;
  };
  template <typename T>
  using Ref = std::unique_ptr<T, GObjectUnref>;

  struct Entry {
    std::string id;
    Ref<DbusmenuMenuitem> item;
    bool enabled = true;
    gulong handler = 0;
  };

  // An icon as the item hands it out: ARGB32 in network byte order.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
    bool operator==(const Pixmap&) const = default;
  };

  static std::expected<Pixmap, std::string> decode_png(const std::vector<std::uint8_t>& png);
  GVariant* pixmaps_variant() const;
  GVariant* property(std::string_view name) const;
  void method(std::string_view name, GDBusMethodInvocation* invocation);
  void emit(const char* signal);
  void register_with_watcher();
  void menu_item_activated(DbusmenuMenuitem* item);

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  Ref<GDBusConnection> bus_;
  std::function<void(std::string_view)> on_menu_;
  std::function<void()> on_activate_;

  std::string bus_name_;
  guint object_id_ = 0;
  bool name_owned_ = false;
  guint watch_id_ = 0;
  bool watcher_seen_ = false;

  Ref<DbusmenuServer> menu_server_;
  Ref<DbusmenuMenuitem> menu_root_;
  std::vector<Entry> entries_;

  std::string tooltip_;
  Pixmap icon_;
};

}  // namespace tovlane
