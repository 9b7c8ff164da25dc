/*
 * Exports a tray icon and its menu on the session bus and carries clicks back to two application
 * callbacks. Building decodes the image, registers the D-Bus object, takes the bus name, exports
 * the menu and only then watches for a watcher, so the item is complete before it is announced.
 * Hosts pull values through property reads; later changes are stored first and then announced by
 * signals that carry no value. The GLib callbacks get the tray as a raw pointer, so teardown has
 * to detach them before the members go.
 */
#include "shell/sni_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace tovlane {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kMaxIconSide = 512;  // a tray icon larger than this is a mistake, not an icon

// Names and types here must agree with what property() returns: a property listed without a branch
// there answers with a D-Bus error. The type a(iiay) is a list of icons, each a width, a height
// and the pixel bytes.
constexpr const char* kItemXml = R"(<node>
  <interface name='org.kde.StatusNotifierItem'>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='OverlayIconName' type='s' access='read'/>
    <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionIconName' type='s' access='read'/>
    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionMovieName' type='s' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <method name='ContextMenu'>
      <arg name='x' type='i' direction='in'/>
      <arg name='y' type='i' direction='in'/>
    </method>
    <method name='Activate'>
      <arg name='x' type='i' direction='in'/>
      <arg name='y' type='i' direction='in'/>
    </method>
    <method name='SecondaryActivate'>
      <arg name='x' type='i' direction='in'/>
      <arg name='y' type='i' direction='in'/>
    </method>
    <method name='Scroll'>
      <arg name='delta' type='i' direction='in'/>
      <arg name='orientation' type='s' direction='in'/>
    </method>
    <signal name='NewTitle'/>
    <signal name='NewIcon'/>
    <signal name='NewAttentionIcon'/>
    <signal name='NewOverlayIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'>
      <arg name='status' type='s'/>
    </signal>
  </interface>
</node>)";

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The item's interface description, parsed once for the process.
GDBusInterfaceInfo* item_interface() {
  // The interface returned below belongs to this node, so the node is static and outlives the
  // registration. A failed parse is kept as well: later calls get null again and build() refuses.
  static const std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node{
      g_dbus_node_info_new_for_xml(kItemXml, nullptr)};
  return node ? g_dbus_node_info_lookup_interface(node.get(), kItemInterface) : nullptr;
}

// D-Bus strings must be UTF-8 without NUL: texts that come from outside (a
// port holder's description) are mended rather than refused.
std::string bus_text(std::string_view text) {
  // NULs go first because g_utf8_validate, given a length, rejects them too. "a", NUL, "b" becomes
  // "ab" and returns at once; a stray 0xFF byte fails the check and is replaced by U+FFFD.
  std::string clean(text);
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  if (g_utf8_validate(clean.data(), static_cast<gssize>(clean.size()), nullptr)) return clean;
  gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Runs an application callback from a GLib callback: nothing may unwind
// through the C frames below.
template <typename F>
void guarded(const char* what, F&& f) {
  // A failing handler is logged and then counts as finished, so the tray keeps working.
  try {
    f();
  } catch (const std::exception& e) {
    g_warning("tray: the %s handler failed: %s", what, e.what());
  } catch (...) {
    g_warning("tray: the %s handler failed", what);
  }
}

}  // namespace

// Taking void* lets one deleter serve the different GObject types held in Ref.
void SniTray::GObjectUnref::operator()(void* object) const {
  if (object != nullptr) g_object_unref(object);
}

// Takes a reference of its own on the connection, so the caller may drop theirs. A null bus is
// accepted here and refused in build().
SniTray::SniTray(GDBusConnection* bus, std::function<void(std::string_view id)> on_menu,
                 std::function<void()> on_activate)
    : bus_(bus != nullptr ? static_cast<GDBusConnection*>(g_object_ref(bus)) : nullptr),
      on_menu_(std::move(on_menu)),
      on_activate_(std::move(on_activate)) {}

// Each step checks what was really set up, so this also works for a tray that was never built or
// whose build failed. The watch ends first so that no registration starts during teardown, and the
// menu server goes before the items it exports. The name is released without waiting for the
// reply.
SniTray::~SniTray() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  // A click already queued inside the menu library must not reach us any more.
  for (auto& entry : entries_) {
    if (entry.handler != 0) g_signal_handler_disconnect(entry.item.get(), entry.handler);
  }
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  if (name_owned_) {
    g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }
  menu_server_.reset();
  entries_.clear();
  menu_root_.reset();
}

// Turns PNG bytes into the pixel layout the item publishes. It touches no member, so a failure
// leaves the current icon as it was.
std::expected<SniTray::Pixmap, std::string> SniTray::decode_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return std::unexpected("the tray image is empty");
  GError* raw_error = nullptr;
  Ref<GdkPixbufLoader> loader{gdk_pixbuf_loader_new_with_type("png", &raw_error)};
  if (!loader) {
    ErrorPtr error{raw_error};
    return std::unexpected(std::string("the tray image cannot be read: ") + (error ? error->message : "no PNG reader"));
  }
  // The loader is closed exactly once, whether the write worked or not.
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error);
  // A failed write has already filled raw_error, and a GError slot must be empty when it is passed
  // on. Close therefore gets no slot in that case, and the first error is the one reported.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
  if (!written || !closed) {
    ErrorPtr error{raw_error};
    return std::unexpected(std::string("the tray image cannot be read: ") + (error ? error->message : "not a PNG"));
  }
  // This pixbuf belongs to the loader and is not released here; the copy made below has its own
  // reference.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return std::unexpected("the tray image cannot be read: no picture in it");
  Ref<GdkPixbuf> pixbuf{gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0)};  // an RGBA copy either way
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    return std::unexpected("the tray image has a pixel format the tray cannot show");
  }
  Pixmap out;
  out.width = gdk_pixbuf_get_width(pixbuf.get());
  out.height = gdk_pixbuf_get_height(pixbuf.get());
  // Checked before any pixel is copied: both sides end up between 1 and 512, so the buffer is at
  // most 512 * 512 * 4 = 1048576 bytes.
  if (out.width <= 0 || out.height <= 0 || out.width > kMaxIconSide || out.height > kMaxIconSide) {
    return std::unexpected("the tray image is too large");
  }
  // A row in memory may be longer than width * 4 bytes, so rows are found by the stride and not by
  // the width.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  out.argb.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      // Pixels arrive as red, green, blue, alpha: the bytes 10 20 30 FF are stored as FF 10 20 30.
      const guchar* p = row + x * 4;
      // ARGB32 in network byte order: alpha first, then red, green, blue.
      out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

// A non-zero object_id_ marks the tray as built. The image is decoded before anything is exported,
// and a refused bus name takes the object back off the bus, so after any failure object_id_ is 0
// and build() may be called again.
std::expected<void, std::string> SniTray::build(const std::vector<TrayEntry>& menu, std::string_view tooltip,
                                                const std::vector<std::uint8_t>& png) {
  if (object_id_ != 0) return std::unexpected("the tray is already built");
  if (!bus_) return std::unexpected("the tray has no session bus");
  {
    // The menu library always exports on the shared session connection; an
    // item on any other connection would point hosts at a menu that is not there.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Only the pointers are compared, so the extra reference can be dropped at once. If there is
    // no shared connection, the null pointer differs from bus_ and the build is refused.
    const bool same = shared == bus_.get();
    if (shared != nullptr) g_object_unref(shared);
    if (!same) return std::unexpected("the tray must be built on the session bus");
  }
  GDBusInterfaceInfo* interface = item_interface();
  if (interface == nullptr) return std::unexpected("the tray item's interface description is broken");

  auto pixmap = decode_png(png);
  if (!pixmap) return std::unexpected(pixmap.error());
  // Icon and tooltip are in place before the object is exported, so the first property read
  // already finds them.
  icon_ = std::move(*pixmap);
  tooltip_ = bus_text(tooltip);

  // The null entry is the property setter: the interface declares its properties read-only.
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  GError* raw_error = nullptr;
  object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, interface, &vtable, this, nullptr, &raw_error);
  if (object_id_ == 0) {
    ErrorPtr error{raw_error};
    return std::unexpected(std::string("the tray item could not be exported: ") +
                           (error ? error->message : "unknown error"));
  }

  // Process 4242 asks for "org.kde.StatusNotifierItem-4242-1".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Without this flag a name held by another connection would put us in its queue with answer 2.
  // With it the answer is 3, which fails the check below.
  constexpr guint32 kDoNotQueue = 4;
  VariantPtr reply{g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue),
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                               &raw_error)};
  // Stays 0 when the call itself fails, so a bus error and a refusal take the same failure branch;
  // only the former adds a message.
  guint32 answer = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &answer);
  constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
  if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
    ErrorPtr error{raw_error};
    // Undoes the export, which also makes emit() silent and lets build() run again.
    g_dbus_connection_unregister_object(bus_.get(), object_id_);
    object_id_ = 0;
    return std::unexpected("the tray's bus name " + bus_name_ + " could not be taken" +
                           (error ? std::string(": ") + error->message : std::string()));
  }
  name_owned_ = true;

  menu_root_.reset(dbusmenu_menuitem_new());
  for (const TrayEntry& e : menu) {
    // The entry holds its own reference to the item: clicks are matched by this pointer, and the
    // destructor needs it to disconnect the handler.
    Entry entry{e.id, Ref<DbusmenuMenuitem>{dbusmenu_menuitem_new()}, e.enabled, 0};
    dbusmenu_menuitem_property_set(entry.item.get(), DBUSMENU_MENUITEM_PROP_LABEL, bus_text(e.text).c_str());
    dbusmenu_menuitem_property_set_bool(entry.item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled ? TRUE : FALSE);
    entry.handler = g_signal_connect(entry.item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                     G_CALLBACK(on_item_activated), this);
    dbusmenu_menuitem_child_append(menu_root_.get(), entry.item.get());
    entries_.push_back(std::move(entry));
  }
  // The menu is exported before the watch below starts, so a host that learns of the item can
  // fetch its menu straight away.
  menu_server_.reset(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu_server_.get(), menu_root_.get());

  // Called now when a watcher is there, and each time one (re)appears.
  watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, nullptr, this, nullptr);
  return {};
}

// The mended text is compared, so an unchanged tooltip sends no signal. Before build() the text is
// only stored, and build() then replaces it with its own.
void SniTray::set_tooltip(std::string_view tooltip) {
  std::string text = bus_text(tooltip);
  if (text == tooltip_) return;
  tooltip_ = std::move(text);
  emit("NewToolTip");
}

// Ids are expected to be unique: with duplicates only the first entry changes.
void SniTray::set_entry(const TrayEntry& entry) {
  for (auto& e : entries_) {
    if (e.id != entry.id) continue;
    // The menu library sends a change to the host only when the value differs.
    dbusmenu_menuitem_property_set(e.item.get(), DBUSMENU_MENUITEM_PROP_LABEL, bus_text(entry.text).c_str());
    dbusmenu_menuitem_property_set_bool(e.item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled ? TRUE : FALSE);
    // menu_item_activated() tests this copy and not the menu item, so it has to follow the
    // property set above.
    e.enabled = entry.enabled;
    return;
  }
}

bool SniTray::set_icon(const std::vector<std::uint8_t>& png) {
  auto pixmap = decode_png(png);
  if (!pixmap) return false;
  // Decoded pixels are compared, not files: a differently compressed PNG of the same picture
  // counts as success and sends nothing.
  if (*pixmap == icon_) return true;
  icon_ = std::move(*pixmap);
  emit("NewIcon");
  emit("NewToolTip");  // the tooltip carries the icon too
  return true;
}

// Does nothing while no object is exported, which also covers a null bus. The null destination
// broadcasts the signal, and the null parameters mean that only signals without arguments can go
// through here; NewStatus carries a string and would need another call.
void SniTray::emit(const char* signal) {
  if (object_id_ == 0) return;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

// Returns a list of one icon, or an empty list while there is none. The result is a floating
// reference, which the enclosing tuple or GDBus takes over.
GVariant* SniTray::pixmaps_variant() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!icon_.argb.empty()) {
    // The bytes are copied into the variant, so set_icon() may replace icon_ while a reply is
    // still on its way. A 22 by 22 icon gives 22 * 22 * 4 = 1936 elements of one byte.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", icon_.width, icon_.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// Values are made anew at each read, so a host that reads after a signal gets the current state.
// Null means an unknown name, which on_get_property() turns into an error.
GVariant* SniTray::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("tovlane");
  if (name == "Title") return g_variant_new_string("Tovlane");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps_variant();
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (name == "ToolTip") {
    // The fields are icon name, icon pixmaps, title and description: the tooltip text travels as
    // the title.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(), tooltip_.c_str(), "");
  }
  // FALSE tells hosts that a left click should call Activate instead of opening the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Returning the value gives up the invocation, so it must not be used after the first statement.
// The null value fits because none of the declared methods has an output argument.
void SniTray::method(std::string_view name, GDBusMethodInvocation* invocation) {
  // Answer first: the handler may open a window and take a while.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" && on_activate_) guarded("tray click", on_activate_);
  // SecondaryActivate, ContextMenu and Scroll do nothing: the host shows the
  // menu itself from "/MenuBar".
}

void SniTray::register_with_watcher() {
  // The registration passes the bus name, which is of use to a watcher only while we own it.
  if (!name_owned_) return;
  // Fire and forget: a watcher that refuses or vanishes is not an error, and
  // the next one to appear gets a registration of its own.
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

// Finds the entry by pointer, since the library reports the item and not our id. An item that is
// not in entries_ is ignored.
void SniTray::menu_item_activated(DbusmenuMenuitem* item) {
  for (const auto& e : entries_) {
    if (e.item.get() != item) continue;
    // A host may still send a click for an entry it shows greyed out.
    if (!e.enabled) return;
    // The callback receives a view of this local copy rather than of the text inside entries_.
    const std::string id = e.id;
    if (on_menu_) guarded("tray menu", [&] { on_menu_(id); });
    return;
  }
}

// The pointer given when the object was registered comes back as self; the arguments are dropped,
// so click positions and scroll amounts are not used.
void SniTray::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<SniTray*>(self)->method(method, invocation);
}

GVariant* SniTray::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer self) {
  GVariant* value = static_cast<SniTray*>(self)->property(name);
  // GDBus requires the error to be set whenever a getter returns null.
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

void SniTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  // Set once and not cleared when the watcher leaves: it tells that one has been seen, not that
  // one is present.
  tray->watcher_seen_ = true;
  tray->register_with_watcher();
}

// The signal passes the clicked item first and the user data last, which is the tray given to
// g_signal_connect in build().
void SniTray::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  static_cast<SniTray*>(self)->menu_item_activated(item);
}

}  // namespace tovlane
