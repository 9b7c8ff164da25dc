// The switch of the live store to the picked card, made by the move's last
// step: `config.json` gets the new `storage`, the record `last_move` and
// possibly a new `kept`, and the bucket keys move between the live pair
// ("s3-access"/"s3-secret"), the picked card's "-next" pair and the "-kept"
// pair of a bucket left behind. A failure at any point puts back the keys
// written so far and leaves `config.json` as it was, so the old live store
// keeps working; keys are deleted only once their copies are safe. Also the
// small key helpers and `remove_kept`.
//
// Every call talks to the credential store synchronously, with the App locked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/credentials.hpp"
#include "state/app.hpp"

namespace tovlane {

// Switches the live store to the picked card and restarts the server on it
// (unless an update installs). `clips` is the final pass's clip count.
std::expected<void, std::string> switch_live_store(App& app, std::uint64_t clips);

// Deletes the "-kept" pair and forgets the kept store.
std::expected<void, std::string> remove_kept(App& app);

// "YYYY-MM-DD hh:mm" of a Unix time, in UTC.
std::string utc_minute_text(std::uint64_t secs);

// The entry's non-empty value, or "nothing is stored under Tovlane/<name>" /
// the store's text.
std::expected<Secret, std::string> read_next_secret(CredentialStore& store, std::string_view name);

// Writes the saved values back into the two entries (an absent one deletes
// its entry); errors are ignored.
void put_back_pair(CredentialStore& store, std::string_view access_entry, const std::optional<Secret>& access,
                   std::string_view secret_entry, const std::optional<Secret>& secret);
// The same for the live pair.
void restore_live_keys(CredentialStore& store, const std::optional<Secret>& access,
                       const std::optional<Secret>& secret);

// Deletes "s3-access-kept" and "s3-secret-kept", ignoring errors.
void drop_kept_keys(CredentialStore& store);

}  // namespace tovlane
