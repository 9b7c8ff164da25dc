/*
 * Keeps the desktop's preference in a State that the D-Bus callbacks update and prefers_dark
 * reads. When the portal's name gains an owner, a Read asks for the current value; later changes
 * come by signal and cancel that Read, so an older reply cannot replace a newer value. The
 * callbacks reach the State through weak pointers, so one that runs after the watch is gone finds
 * nothing to change.
 */
#include "shell/color_scheme.hpp"

namespace tovlane {
namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";

}  // namespace

struct ColorSchemeWatch::State {
  std::optional<bool> dark;
  GCancellable* reading = nullptr;  // the Read under way, if any

  ~State() { stop_reading(); }

  // Cancelling does not end the call at once: on_read still runs, with the cancelled error, and
  // frees its own data. A finished Read leaves its cancellable here, and cancelling that one has
  // no effect.
  void stop_reading() {
    if (reading == nullptr) return;
    g_cancellable_cancel(reading);
    g_object_unref(reading);
    reading = nullptr;
  }

  // The setting's value, wrapped in as many variants as the portal's version uses.
  void take(GVariant* value) {
    // With a reference of its own, the loop can release each layer alike while the caller keeps
    // its value. A variant holding a variant holding the number 1 takes two turns and ends as dark
    // = true.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
      GVariant* next = g_variant_get_variant(inner);
      g_variant_unref(inner);
      inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
      const guint32 scheme = g_variant_get_uint32(inner);
      // Any number other than 1 or 2 counts as no preference.
      dark = scheme == 1 ? std::optional(true) : scheme == 2 ? std::optional(false) : std::nullopt;
    } else {
      dark.reset();
    }
    g_variant_unref(inner);
  }
};

namespace {

using Weak = std::weak_ptr<ColorSchemeWatch::State>;

// Each registration and each Read gets its own heap-allocated weak pointer, to be freed exactly
// once: by GLib for the two registrations, by on_read for a Read.
gpointer hold(const std::shared_ptr<ColorSchemeWatch::State>& state) { return new Weak(state); }
void release(gpointer data) { delete static_cast<Weak*>(data); }
std::shared_ptr<ColorSchemeWatch::State> held(gpointer data) { return static_cast<Weak*>(data)->lock(); }

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A cancelled Read must leave the preference alone, since whatever cancelled it decides the
  // value; any other failure clears it.
  const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  if (!cancelled) {
    if (const auto state = held(data)) {
      if (reply != nullptr) {
        GVariant* value = g_variant_get_child_value(reply, 0);
        state->take(value);
        g_variant_unref(value);
      } else {
        state->dark.reset();  // an old portal without the setting: no preference
      }
    }
  }
  if (reply != nullptr) g_variant_unref(reply);
  release(data);
}

void on_portal_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  const auto state = held(data);
  if (!state) return;
  state->stop_reading();
  state->reading = g_cancellable_new();
  // Addressed to the owner that has just appeared, so the answer comes from that very instance.
  g_dbus_connection_call(bus, owner, PORTAL_PATH, SETTINGS, "Read", g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, state->reading, &on_read, hold(state));
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
  if (const auto state = held(data)) {
    state->stop_reading();
    state->dark.reset();
  }
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
  const auto state = held(data);
  if (!state || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two texts point into params and are not freed; the value is a new reference, released
  // below.
  g_variant_get(params, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, APPEARANCE) == 0 && g_strcmp0(key, COLOR_SCHEME) == 0) {
    state->stop_reading();  // the change is newer than any answer still to come
    state->take(value);
  }
  g_variant_unref(value);
}

}  // namespace

ColorSchemeWatch::ColorSchemeWatch(GDBusConnection* bus)
    : state_(std::make_shared<State>()), bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
  // The bus filters on the first argument, the namespace; the key is left for the handler to
  // check.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, PORTAL, SETTINGS, "SettingChanged", PORTAL_PATH, APPEARANCE,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &on_setting_changed, hold(state_),
                                                     &release);
  // Starting the portal when it can be started is what a desktop expects.
  name_watch_ = g_bus_watch_name_on_connection(bus_, PORTAL, G_BUS_NAME_WATCHER_FLAGS_AUTO_START, &on_portal_appeared,
                                               &on_portal_vanished, hold(state_), &release);
}

ColorSchemeWatch::~ColorSchemeWatch() {
  // Both registrations go while the connection is still held, as removing the subscription needs
  // it.
  g_bus_unwatch_name(name_watch_);
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  state_->stop_reading();
  g_object_unref(bus_);
}

std::optional<bool> ColorSchemeWatch::prefers_dark() const { return state_->dark; }

}  // namespace tovlane
