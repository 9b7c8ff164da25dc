/*
 * Puts a name check and a length cache in front of a raw keyring, and implements a keyring held in
 * memory whose failures can be switched on. A call on Cached checks the name first, then goes to
 * the inner keyring with no lock held, and takes its own mutex only to touch the cached lengths.
 * Keyring errors are turned into credential errors on the way out, keeping both the owner's text
 * and the store's own words. A refused call leaves the cached length alone.
 */
#include "app/credentials.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace tovlane {

std::string CredentialError::text() const {
  switch (kind) {
    case Kind::NoStore:
      return "this build has no OS credential store";
    case Kind::NotAnEntry:
      return detail + " is not one of this app's credential entries";
    case Kind::Refused:
      return "the credential store refused: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators.
  return detail;
}

std::string CredentialError::log_text() const {
  if (kind == Kind::Refused && !raw.empty()) return "the credential store refused: " + raw;
  return text();
}

// ---- MemoryKeyring ----

std::expected<std::optional<Secret>, KeyringError> MemoryKeyring::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  // Counted before the refusal checks, so refused reads and reads of absent items count too.
  ++reads_;
  if (!refusal_.empty()) return std::unexpected(refusal_);
  if (const auto refused = read_refusals_.find(account); refused != read_refusals_.end()) {
    return std::unexpected(refused->second);
  }
  const auto it = items_.find(account);
  if (it == items_.end()) return std::optional<Secret>();
  return std::optional<Secret>(Secret(it->second.view()));
}

std::expected<void, KeyringError> MemoryKeyring::write(std::string_view account, const Secret& value) {
  std::lock_guard lock(mutex_);
  if (!refusal_.empty()) return std::unexpected(refusal_);
  // The checks run from widest to narrowest and the first match gives the error. Only this one
  // fills raw; the other two convert from a plain text and leave it empty.
  if (!write_refusal_.empty()) return std::unexpected(KeyringError(write_refusal_, write_refusal_raw_));
  if (const auto it = account_refusals_.find(account); it != account_refusals_.end()) {
    return std::unexpected(it->second);
  }
  items_.insert_or_assign(std::string(account), Secret(value.view()));
  return {};
}

std::expected<void, KeyringError> MemoryKeyring::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (!refusal_.empty()) return std::unexpected(refusal_);
  // An absent item falls through to success. The write refusals are not consulted here.
  if (const auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

void MemoryKeyring::refuse_with(std::string text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

void MemoryKeyring::refuse_writes_with(std::string text, std::string raw) {
  std::lock_guard lock(mutex_);
  write_refusal_ = std::move(text);
  write_refusal_raw_ = std::move(raw);
}

void MemoryKeyring::refuse_writes_to(std::string_view account, std::string text) {
  std::lock_guard lock(mutex_);
  // An empty text must erase the entry, not store it: write refuses whenever the account is found
  // in the map, whatever its text says.
  if (text.empty()) {
    account_refusals_.erase(std::string(account));
  } else {
    account_refusals_.insert_or_assign(std::string(account), std::move(text));
  }
}

void MemoryKeyring::refuse_reads_of(std::string_view account, std::string text) {
  std::lock_guard lock(mutex_);
  if (text.empty()) {
    read_refusals_.erase(std::string(account));
  } else {
    read_refusals_.insert_or_assign(std::string(account), std::move(text));
  }
}

std::size_t MemoryKeyring::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// ---- Cached ----

namespace {

CredentialError refused(KeyringError error) {
  return {CredentialError::Kind::Refused, std::move(error.text), std::move(error.raw)};
}

}  // namespace

Cached::Cached(std::unique_ptr<Keyring> inner) : inner_(std::move(inner)) {}

// Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
void Cached::record_length(std::string_view name, std::size_t length) {
  std::lock_guard lock(mutex_);
  lengths_.insert_or_assign(std::string(name), length);
}

std::expected<std::optional<Secret>, CredentialError> Cached::get(std::string_view name) {
  if (auto ok = check_credential_name(name); !ok) return std::unexpected(ok.error());
  auto value = inner_->read(name);
  if (!value) return std::unexpected(refused(std::move(value.error())));
  // An absent secret is recorded as 0, the same as an empty one, so len cannot tell the two apart.
  record_length(name, *value ? char_count((*value)->view()) : 0);
  return std::move(*value);
}

std::expected<void, CredentialError> Cached::set(std::string_view name, const Secret& value) {
  if (auto ok = check_credential_name(name); !ok) return ok;
  // One replacing write, never a delete first: a refused write leaves the old
  // value (and the cached length) as they were.
  if (auto written = inner_->write(name, value); !written) return std::unexpected(refused(std::move(written.error())));
  record_length(name, char_count(value.view()));
  return {};
}

std::expected<void, CredentialError> Cached::remove(std::string_view name) {
  if (auto ok = check_credential_name(name); !ok) return ok;
  if (auto removed = inner_->remove(name); !removed) return std::unexpected(refused(std::move(removed.error())));
  // Storing 0 instead of erasing the entry lets the next len answer without reading the store.
  record_length(name, 0);
  return {};
}

std::expected<std::size_t, CredentialError> Cached::len(std::string_view name) {
  if (auto ok = check_credential_name(name); !ok) return std::unexpected(ok.error());
  {
    std::lock_guard lock(mutex_);
    // A cached 0 is a hit as well. A change made to the store by other means stays unseen here
    // until get reads the entry again.
    if (const auto it = lengths_.find(name); it != lengths_.end()) return it->second;
  }
  // Read without the lock held: the store may block (an unlock prompt, D-Bus).
  auto value = inner_->read(name);
  // A refusing store makes the secret look absent, but the answer is not
  // remembered: the store may be unlocked later in the run.
  if (!value) return 0;
  const std::size_t length = *value ? char_count((*value)->view()) : 0;
  value->reset();  // the Secret wipes its copy
  record_length(name, length);
  return length;
}

// ---- helpers ----

std::expected<void, CredentialError> check_credential_name(std::string_view name) {
  // The match is exact, so "Pass-Token" is refused.
  if (std::ranges::find(CREDENTIAL_ENTRIES, name) != std::end(CREDENTIAL_ENTRIES)) return {};
  return std::unexpected(CredentialError{CredentialError::Kind::NotAnEntry, std::string(name)});
}

bool pass_token_stored(CredentialStore& store) {
  const auto length = store.len("pass-token");
  // len reports a refusing store as 0, so a locked store also gives false here.
  return length && *length != 0;
}

std::expected<void, std::string> forget_secret(CredentialStore& store, std::string_view name) {
  if (auto removed = store.remove(name); !removed) {
    // If the store refuses "s3-access" with the text "locked", this gives "Tovlane/s3-access: the
    // credential store refused: locked".
    return std::unexpected("Tovlane/" + std::string(name) + ": " + removed.error().text());
  }
  return {};
}

}  // namespace tovlane
