// The credential store's keyring on the desktop's Secret Service (libsecret):
// one item per entry, found by the attributes service = "Tovlane" and
// account = the entry name under this app's own schema, kept in the default
// collection. Every call is synchronous and may block on D-Bus or an unlock
// prompt, so none is made with a lock held.
//
// The keyring holds its own connection to the service and the session the
// secrets travel in. When the daemon behind the service is replaced (a
// desktop restart of gnome-keyring, say), that session is gone with it: the
// failed call is made once more on a new connection and session, so a running
// app keeps working with the new daemon.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/credentials.hpp"
#include "base/secret.hpp"

namespace tovlane {

class SecretServiceKeyring : public Keyring {
 public:
  SecretServiceKeyring();
  ~SecretServiceKeyring() override;
  SecretServiceKeyring(const SecretServiceKeyring&) = delete;
  SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

  // A stored value that is not UTF-8 text is an error, not a secret.
  std::expected<std::optional<Secret>, KeyringError> read(std::string_view account) override;
  // Stores with replacement in one call: the old value stays when it fails.
  // Values that are not UTF-8 text, or that hold a NUL, are refused (the
  // service keeps text and would cut them). A service without a default
  // collection is refused in words the owner can act on; the service's own
  // words go with them for the log.
  std::expected<void, KeyringError> write(std::string_view account, const Secret& value) override;
  std::expected<void, KeyringError> remove(std::string_view account) override;

 private:
  struct State;  // the connection to the service, shared by the calls
  std::unique_ptr<State> state_;
};

}  // namespace tovlane
