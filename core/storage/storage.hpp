// The live store and what both store forms share: the provider a word names,
// the folder store's record and the rule that keeps a live folder where it
// is, the free space under a folder, the "kept" store's help for a new card,
// the fold of a doctor report into the live store's check, and the
// housekeeping of the "next" bucket keys and the move files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "supervision/doctor.hpp"

namespace tovlane {

struct App;

// The provider id a word names once trimmed; none for any other word.
std::optional<std::string_view> provider_id(std::string_view word);
// The provider of a store record (the live one may hold an odd word): its id, else the trimmed word.
std::string_view store_provider(const Storage& storage);
bool is_folder_store(const Storage& storage);

// A folder store: the trimmed folder and key prefix, every other text empty.
Storage folder_storage(std::string_view folder, std::string_view key_prefix);
// A live folder store stays where it is: another folder (compared as the file
// system compares names, trailing separators aside) is refused.
std::optional<std::string> folder_move_refusal(const Storage& live, std::string_view folder);

// Free bytes available to us on the file system holding the folder, or the
// nearest existing parent of it.
std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& folder);

// Completes an empty card from the kept store of the same bucket provider.
void fill_from_kept(Storage& card, const Config& config);
// Copies the kept store's keys into empty "-next" entries for a card of its
// provider; answers whether any was copied.
std::expected<bool, std::string> reuse_kept_keys(CredentialStore& store, const Config& config,
                                                 std::string_view provider);

// What a doctor report says about the live store.
struct StoreCheckResult {
  std::string verdict;  // "ok", "warn", "FAIL", "skip"; a folder: "ok" or "FAIL"
  std::string message;
  std::string log_line;
  std::optional<std::string> live_verdict;  // the live home's verdict word, when the report gives one
  bool operator==(const StoreCheckResult&) const = default;
};
StoreCheckResult store_check_result(const Storage& live, const DoctorReport& report);
// Folds the report into the App's store check, live verdict and log (the App locked).
void record_store_check(App& app, const DoctorReport& report);

// Stores a key pair typed by the owner under two entries (access, then secret):
// each value trimmed, an empty one leaving its entry as it is. Answers whether
// any was stored, or the store's refusal (a key stored before it stays).
std::expected<bool, CredentialError> store_typed_keys(CredentialStore* store, std::string_view access_entry,
                                                      const Secret& access, std::string_view secret_entry,
                                                      const Secret& secret);

// Deletes "s3-access-next" and "s3-secret-next"; the first failure's text.
std::expected<void, std::string> drop_next_keys(CredentialStore& store);

// Removes "move.manifest" and "move.stop" from the state folder (errors ignored).
void remove_move_files(const std::string& state_dir);

}  // namespace tovlane
