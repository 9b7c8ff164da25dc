/*
 * Keeps one text secret per account in the desktop's Secret Service through libsecret's blocking
 * calls. Reading, writing and removing pass the same schema and the same service and account
 * attributes, so an item stored by one is found by the others; changing any of these leaves
 * earlier items unreachable. Each call receives a GError through a raw pointer, gives it to an
 * owner straight afterwards and turns it into the error text of the result.
 */
#include "shell/secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>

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

// secret_password_free overwrites the text before it frees it.
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Accepts an empty pointer, because a store can report FALSE without setting an error.
std::string error_text(const ErrorPtr& error) {
  if (error && error->message != nullptr && error->message[0] != '\0') return error->message;
  return "the Secret Service failed without saying why";
}

const std::string SERVICE(CREDENTIAL_SERVICE);

}  // namespace

std::expected<std::optional<Secret>, std::string> SecretServiceKeyring::read(std::string_view account) {
  // A string_view need not end in NUL, and libsecret takes C strings, hence the copy.
  const std::string name(account);
  GError* raw_error = nullptr;
  PasswordPtr password(secret_password_lookup_sync(schema(), nullptr, &raw_error, "service", SERVICE.c_str(),
                                                   "account", name.c_str(), nullptr));
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(error_text(error));
  // No password and no error means no such item: a success holding an empty optional.
  if (!password) return std::optional<Secret>();
  const std::string_view text(password.get());
  if (!is_valid_utf8(text)) return std::unexpected("the stored value of " + name + " is not UTF-8 text");
  return std::optional<Secret>(Secret(text));
}

std::expected<void, std::string> SecretServiceKeyring::write(std::string_view account, const Secret& value) {
  // Passed as a C string, "ab\0cd" would be stored as "ab".
  if (value.view().find('\0') != std::string_view::npos) {
    return std::unexpected("a secret with a NUL character cannot be stored");
  }
  if (!is_valid_utf8(value.view())) return std::unexpected("a secret that is not UTF-8 text cannot be stored");
  const std::string name(account);
  // The label only names the item for people; lookups go by the attributes.
  const std::string label = SERVICE + "/" + name;
  GError* raw_error = nullptr;
  // The service replaces an item with the same attributes in the same call.
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                 &raw_error, "service", SERVICE.c_str(), "account", name.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error || !stored) return std::unexpected(error_text(error));
  return {};
}

std::expected<void, std::string> SecretServiceKeyring::remove(std::string_view account) {
  const std::string name(account);
  GError* raw_error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &raw_error, "service", SERVICE.c_str(), "account", name.c_str(),
                             nullptr);
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(error_text(error));
  return {};
}

}  // namespace tovlane
