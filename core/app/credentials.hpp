// The credential store: the seven secret entries of this app, kept in the
// system's secret store behind a length cache.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"

namespace tovlane {

// The only entry names, in order.
inline constexpr std::string_view CREDENTIAL_ENTRIES[] = {
    "pass-token",     "s3-access",      "s3-secret",      "s3-access-next",
    "s3-secret-next", "s3-access-kept", "s3-secret-kept",
};

// The system's secret service under this app's service name.
inline constexpr std::string_view CREDENTIAL_SERVICE = "Tovlane";

struct CredentialError {
  enum class Kind { NoStore, NotAnEntry, Refused };
  Kind kind;
  std::string detail;  // NotAnEntry: the name; Refused: the store's text, as the owner reads it
  // Refused: the store's own words, when detail puts them in terms the owner
  // can act on; empty when detail is already the store's own text.
  std::string raw = {};
  std::string text() const;
  // What the log keeps: the text with the store's own words, never a secret.
  std::string log_text() const;
};

// A refusal of the raw secret store: its text for the owner and, when that
// text was written for the owner, the store's own words for the log.
struct KeyringError {
  KeyringError(std::string text) : text(std::move(text)) {}  // NOLINT: a plain text converts
  KeyringError(std::string text, std::string raw) : text(std::move(text)), raw(std::move(raw)) {}
  std::string text;
  std::string raw;
};

// The raw secret store (the platform's): items found by service and account.
// Every call may block; none is made with another lock held.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // none when there is no such item.
  virtual std::expected<std::optional<Secret>, KeyringError> read(std::string_view account) = 0;
  // Replaces the item's value in one step; a failure leaves the old value.
  virtual std::expected<void, KeyringError> write(std::string_view account, const Secret& value) = 0;
  // Removing an absent item succeeds.
  virtual std::expected<void, KeyringError> remove(std::string_view account) = 0;
};

// An in-process keyring for tests and for builds without a secret service.
class MemoryKeyring : public Keyring {
 public:
  std::expected<std::optional<Secret>, KeyringError> read(std::string_view account) override;
  std::expected<void, KeyringError> write(std::string_view account, const Secret& value) override;
  std::expected<void, KeyringError> remove(std::string_view account) override;

  // Test controls: make every call fail with this text (empty: succeed); make
  // only write fail, reads and removals still working (a store that refuses
  // the new value; raw, when given, is the store's own words behind the
  // text, as a refusal put in the owner's terms carries); make writes to one entry fail (empty: succeed again);
  // make reads of one entry fail, as a locked item does (empty: succeed
  // again); count reads.
  void refuse_with(std::string text);
  void refuse_writes_with(std::string text, std::string raw = {});
  void refuse_writes_to(std::string_view account, std::string text);
  void refuse_reads_of(std::string_view account, std::string text);
  std::size_t reads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Secret, std::less<>> items_;
  std::string refusal_;
  std::string write_refusal_;
  std::string write_refusal_raw_;
  std::map<std::string, std::string, std::less<>> account_refusals_;
  std::map<std::string, std::string, std::less<>> read_refusals_;
  std::size_t reads_ = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::optional<Secret>, CredentialError> get(std::string_view name) = 0;
  virtual std::expected<void, CredentialError> set(std::string_view name, const Secret& value) = 0;
  virtual std::expected<void, CredentialError> remove(std::string_view name) = 0;
  // The secret's length in characters, 0 when absent.
  virtual std::expected<std::size_t, CredentialError> len(std::string_view name) = 0;
};

// The store the application uses: names checked, lengths cached.
class Cached : public CredentialStore {
 public:
  explicit Cached(std::unique_ptr<Keyring> inner);
  std::expected<std::optional<Secret>, CredentialError> get(std::string_view name) override;
  std::expected<void, CredentialError> set(std::string_view name, const Secret& value) override;
  std::expected<void, CredentialError> remove(std::string_view name) override;
  std::expected<std::size_t, CredentialError> len(std::string_view name) override;

 private:
  void record_length(std::string_view name, std::size_t length);
  std::unique_ptr<Keyring> inner_;
  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> lengths_;
};

std::expected<void, CredentialError> check_credential_name(std::string_view name);
// A non-zero length of "pass-token"; any error counts as false.
bool pass_token_stored(CredentialStore& store);
// Deletes the entry; the error reads "Tovlane/<name>: <error text>".
std::expected<void, std::string> forget_secret(CredentialStore& store, std::string_view name);

}  // namespace tovlane
