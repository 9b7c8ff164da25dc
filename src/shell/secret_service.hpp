// The credential store's keyring on the desktop's Secret Service (libsecret):
// one item per entry, found by the attributes service = "Tovlane" and
// account = the entry name under this app's own schema, kept in the default
// collection. Every call is synchronous and may block on D-Bus or an unlock
// prompt, so none is made with a lock held.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/credentials.hpp"
#include "base/secret.hpp"

namespace tovlane {

class SecretServiceKeyring : public Keyring {
 public:
  // A stored value that is not UTF-8 text is an error, not a secret.
  std::expected<std::optional<Secret>, std::string> read(std::string_view account) override;
  // Stores with replacement in one call: the old value stays when it fails.
  // Values that are not UTF-8 text, or that hold a NUL, are refused (the
  // service keeps text and would cut them).
  std::expected<void, std::string> write(std::string_view account, const Secret& value) override;
  std::expected<void, std::string> remove(std::string_view account) override;
};

}  // namespace tovlane
