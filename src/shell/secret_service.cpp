#include "shell/secret_service.hpp"

#include <libsecret/secret.h>

#include <type_traits>
#include <utility>

#include "base/platform_words.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

// Matched by name and attributes: items another program stored under the same
// attributes with a different schema are not ours.
SecretSchema make_schema() {
  SecretSchema s{};
  s.name = "org.tovlane.Credential";
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // The null name ends the attribute list.
  s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

const SecretSchema* schema() {
  // Built on first use and kept, so each libsecret call gets the same pointer.
  static const SecretSchema s = make_schema();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A value's bytes live in the service library's secure memory, which it
// overwrites before it frees them.
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

template <class T>
using Outcome = std::expected<T, ErrorPtr>;

std::string error_text(const GError* error) {
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') return error->message;
  return "the Secret Service failed without saying why";
}

const std::string SERVICE(CREDENTIAL_SERVICE);

TablePtr attributes_of(const std::string& account) {
  return TablePtr(secret_attributes_build(schema(), "service", SERVICE.c_str(), "account", account.c_str(), nullptr));
}

// The unique bus name of whoever owns the service's name now; empty when
// nobody does or the bus cannot say.
std::string name_owner(SecretService* service) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GError* raw_error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner != nullptr ? owner : "";
}

}  // namespace

// The session a secret travels in belongs to the daemon that opened it: the
// owner is that daemon's unique bus name, read before the session was opened,
// so that a daemon replaced at any moment since shows as a different owner.
struct SecretServiceConnection {
  ObjectPtr<SecretService> service;
  std::string owner;  // empty when the bus could not say: any failure then tries a new connection
};

struct SecretServiceKeyring::State {
  std::mutex mutex;
  std::shared_ptr<SecretServiceConnection> current;

  static std::expected<std::shared_ptr<SecretServiceConnection>, KeyringError> open() {
    GError* raw_error = nullptr;
    // Our own proxy, not the library's shared one: it can be dropped and
    // opened again when its daemon is gone.
    ObjectPtr<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!service) return std::unexpected(KeyringError(error_text(error.get())));
    auto made = std::make_shared<SecretServiceConnection>();
    made->owner = name_owner(service.get());
    if (!secret_service_ensure_session_sync(service.get(), nullptr, &raw_error)) {
      error.reset(raw_error);
      return std::unexpected(KeyringError(error_text(error.get())));
    }
    made->service = std::move(service);
    return made;
  }

  // The current connection; opened without the lock held, since opening
  // waits on D-Bus. Two callers opening at once keep the first one's.
  std::expected<std::shared_ptr<SecretServiceConnection>, KeyringError> connection() {
    {
      std::lock_guard lock(mutex);
      if (current) return current;
    }
    auto opened = open();
    if (!opened) return opened;
    std::lock_guard lock(mutex);
    if (!current) current = std::move(*opened);
    return current;
  }

  // Forgets the connection a call failed on, unless another call already
  // replaced it.
  void drop(const std::shared_ptr<SecretServiceConnection>& failed) {
    std::lock_guard lock(mutex);
    if (current == failed) current.reset();
  }

  // Whether the daemon this connection's session belongs to no longer owns
  // the service: its session is gone with it.
  static bool replaced(const SecretServiceConnection& connection) {
    return connection.owner.empty() || name_owner(connection.service.get()) != connection.owner;
  }

  // Runs the call on the current connection; when it fails because the
  // daemon behind that session has gone, once more on a new connection and
  // session. explain turns the last failure into the keyring's error.
  template <class Call, class Explain>
  auto with_session(Call call, Explain explain)
      -> std::expected<typename std::invoke_result_t<Call, SecretService*>::value_type, KeyringError> {
    auto connection_now = connection();
    if (!connection_now) return std::unexpected(std::move(connection_now.error()));
    auto result = call((*connection_now)->service.get());
    if (!result && replaced(**connection_now)) {
      drop(*connection_now);
      connection_now = connection();
      if (!connection_now) return std::unexpected(std::move(connection_now.error()));
      result = call((*connection_now)->service.get());
    }
    if (!result) return std::unexpected(explain((*connection_now)->service.get(), result.error().get()));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
};

namespace {

KeyringError plain_error(SecretService*, const GError* error) { return KeyringError(error_text(error)); }

// A store fails this way when the service has no default collection (no
// login keyring was ever made, or it was deleted): the service's own words
// name a D-Bus object path, so the owner is told what to do instead.
KeyringError store_error(SecretService* service, const GError* error) {
  GError* raw_error = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  ErrorPtr alias_error(raw_error);
  if (collection || alias_error) return KeyringError(error_text(error));
  return KeyringError(std::string(platform_words().key_store) +
                          " has no default collection: create or unlock one in the desktop's passwords app "
                          "(such as Passwords and Keys), then try again",
                      error_text(error));
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring() : state_(std::make_unique<State>()) {}

SecretServiceKeyring::~SecretServiceKeyring() = default;

std::expected<std::optional<Secret>, KeyringError> SecretServiceKeyring::read(std::string_view account) {
  const std::string name(account);
  const TablePtr attributes = attributes_of(name);
  auto found = state_->with_session(
      [&](SecretService* service) -> Outcome<ValuePtr> {
        GError* raw_error = nullptr;
        ValuePtr value(secret_service_lookup_sync(service, schema(), attributes.get(), nullptr, &raw_error));
        if (raw_error != nullptr) return std::unexpected(ErrorPtr(raw_error));
        return value;
      },
      plain_error);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<Secret>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(found->get(), &length);
  const std::string_view text(bytes, length);
  if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text)) {
    return std::unexpected(KeyringError("the stored value of " + name + " is not UTF-8 text"));
  }
  return std::optional<Secret>(Secret(text));
}

std::expected<void, KeyringError> SecretServiceKeyring::write(std::string_view account, const Secret& value) {
  if (value.view().find('\0') != std::string_view::npos) {
    return std::unexpected(KeyringError("a secret with a NUL character cannot be stored"));
  }
  if (!is_valid_utf8(value.view())) {
    return std::unexpected(KeyringError("a secret that is not UTF-8 text cannot be stored"));
  }
  const std::string name(account);
  const std::string label = SERVICE + "/" + name;
  const TablePtr attributes = attributes_of(name);
  const ValuePtr secret(secret_value_new(value.c_str(), static_cast<gssize>(value.view().size()), "text/plain"));
  return state_->with_session(
      [&](SecretService* service) -> Outcome<void> {
        GError* raw_error = nullptr;
        // The service replaces an item with the same attributes in the same call.
        const gboolean stored = secret_service_store_sync(service, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                          label.c_str(), secret.get(), nullptr, &raw_error);
        if (raw_error != nullptr || !stored) return std::unexpected(ErrorPtr(raw_error));
        return {};
      },
      store_error);
}

std::expected<void, KeyringError> SecretServiceKeyring::remove(std::string_view account) {
  const std::string name(account);
  const TablePtr attributes = attributes_of(name);
  return state_->with_session(
      [&](SecretService* service) -> Outcome<void> {
        GError* raw_error = nullptr;
        // FALSE without an error means there was nothing to remove.
        secret_service_clear_sync(service, schema(), attributes.get(), nullptr, &raw_error);
        if (raw_error != nullptr) return std::unexpected(ErrorPtr(raw_error));
        return {};
      },
      plain_error);
}

}  // namespace tovlane
