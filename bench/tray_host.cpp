// A desktop's tray host for the idle bench: owns org.kde.StatusNotifierWatcher
// on the session bus and takes every item's registration, so the application
// finds a tray and keeps its window hidden. Runs until it is signalled.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

// GDBus uses this description to check incoming calls and property reads, so the types given here
// must agree with what on_call and on_property answer.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
  </interface></node>)";

// Both declared methods have no out argument, so a null result is a complete reply for either. The
// caller waits for that reply, and the registered name is not kept.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The value's type must match the XML: ProtocolVersion is "i" and gets the integer 0, while the
// other property is "b" and gets TRUE. A new property of another type needs its own branch here.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  return g_strcmp0(name, "ProtocolVersion") == 0 ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
}

const GDBusInterfaceVTable VTABLE{on_call, on_property, nullptr, {}};

// GLib calls this once the bus connection exists but before it asks for the name, so the object is
// already there when clients see the name appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer node) {
  auto* info = static_cast<GDBusNodeInfo*>(node)->interfaces[0];
  if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info, &VTABLE, nullptr, nullptr, nullptr) == 0)
    std::fprintf(stderr, "tray_host: the watcher could not be put on the bus\n");
}

}  // namespace

int main() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_bus, nullptr, nullptr, node, nullptr);
  // GLib runs this from the main loop and not inside the signal handler, so it may call
  // g_main_loop_quit.
  const auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  return 0;
}
