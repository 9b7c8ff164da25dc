/*
 * Turns a yes-or-no wish into a logind call or a close. One process-wide record keeps the
 * descriptor; set_keep_awake compares the wish with it under the mutex and acts only on a
 * difference. A failed call leaves the record empty, so the next call with true tries again.
 */
#include "shell/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "base/unique_fd.hpp"

namespace tovlane {

namespace {

// The call runs with the mutex held, so a second caller of set_keep_awake may wait this long too.
constexpr int INHIBIT_TIMEOUT_MS = 10'000;

struct KeepAwake {
  std::mutex mutex;
  UniqueFd hold;
};

KeepAwake& record() {
  static KeepAwake k;
  return k;
}

// Asks logind for the lock; the descriptor, or an invalid one.
UniqueFd inhibit() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return UniqueFd();
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Tovlane", "keeping the clip server reachable", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, INHIBIT_TIMEOUT_MS, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  UniqueFd fd;
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // A duplicate, close-on-exec; the list closes its own copy.
    fd.reset(g_unix_fd_list_get(fds, index, nullptr));
  }
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  g_clear_error(&error);
  return fd;
}

}  // namespace

bool set_keep_awake(bool on) {
  KeepAwake& k = record();
  std::lock_guard lock(k.mutex);
  if (on) {
    if (k.hold) return true;
    k.hold = inhibit();
    return k.hold.valid();
  }
  if (!k.hold) return true;
  // Closed by hand because the result of close is what the caller gets back.
  return ::close(k.hold.release()) == 0;
}

}  // namespace tovlane
