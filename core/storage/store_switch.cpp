/*
 * Makes the picked card the live store and keeps the key entries in step with the saved
 * configuration. switch_live_store builds the next configuration and hands it to switch_to_bucket
 * or switch_to_folder; each prepares its keys, saves the configuration, and only then deletes
 * entries that are no longer needed. Until the save succeeds, a failure puts the overwritten
 * entries back. After it, clean-up trouble no longer fails the switch. remove_kept later discards
 * the kept bucket's keys and record.
 */
#include "storage/store_switch.hpp"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "storage/migrate.hpp"
#include "storage/storage.hpp"

namespace tovlane {
namespace {

constexpr std::string_view LIVE_ACCESS = "s3-access";
constexpr std::string_view LIVE_SECRET = "s3-secret";
constexpr std::string_view NEXT_ACCESS = "s3-access-next";
constexpr std::string_view NEXT_SECRET = "s3-secret-next";
constexpr std::string_view KEPT_ACCESS = "s3-access-kept";
constexpr std::string_view KEPT_SECRET = "s3-secret-kept";

std::string no_store_text() { return CredentialError{CredentialError::Kind::NoStore, {}}.text(); }

// An entry stored with an empty value counts the same as a missing one.
bool holds_value(const std::optional<Secret>& value) { return value && !value->empty(); }

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

// The picked bucket's keys become live; the old live pair is put back on any failure.
std::expected<void, std::string> switch_to_bucket(App& app, CredentialStore& store, Config next) {
  // All four reads come before the first write, so an error in any of them returns with the store
  // unchanged.
  auto access = read_next_secret(store, NEXT_ACCESS);
  if (!access) return std::unexpected(std::move(access.error()));
  auto secret = read_next_secret(store, NEXT_SECRET);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto old_access = store.get(LIVE_ACCESS);
  if (!old_access) return std::unexpected(old_access.error().text());
  auto old_secret = store.get(LIVE_SECRET);
  if (!old_secret) return std::unexpected(old_secret.error().text());

  // Moving back to the bucket that was kept: it is live again, nothing is kept.
  const std::string_view provider = store_provider(next.storage);
  // The kept record is forgotten only when its provider is the target's and the live store has
  // another one. It is cleared in the copy now, but its keys are dropped only after the save.
  const bool forget_kept = next.kept && store_provider(*next.kept) == provider && provider != "local" &&
                           provider != store_provider(app.config().storage);
  if (forget_kept) next.kept.reset();

  const auto put_back = [&] { restore_live_keys(store, *old_access, *old_secret); };
  // Keys go in before the configuration is saved, so a saved configuration never names the new
  // bucket while its keys are still unwritten. If the second write fails, both entries are put
  // back, not just the second.
  for (const auto& [entry, value] : {std::pair{LIVE_ACCESS, &*access}, std::pair{LIVE_SECRET, &*secret}}) {
    if (auto written = store.set(entry, *value); !written) {
      put_back();
      return std::unexpected(written.error().text());
    }
  }
  if (auto saved = app.save_config(std::move(next)); !saved) {
    put_back();
    return std::unexpected(std::move(saved.error()));
  }
  (void)drop_next_keys(store);
  // The new configuration is saved by now, so nothing needs these keys for a rollback.
  if (forget_kept) drop_kept_keys(store);
  return {};
}

// The folder becomes live; a live bucket's keys are kept in the "-kept" pair
// and removed from the live pair only once both copies are stored. An entry
// that cannot be read counts as a copy that failed: nothing is overwritten or
// deleted on a guess, so no key is ever lost.
std::expected<void, std::string> switch_to_folder(App& app, CredentialStore& store, Config next) {
  std::vector<std::string> notes;
  bool keys_at_risk = false;  // the live keys could not be copied: they must stay where they are
  bool wrote_kept = false;
  std::optional<Secret> kept_access;
  std::optional<Secret> kept_secret;
  const auto put_back_kept = [&] {
    // Without the flag, a save that fails when nothing was copied would see two empty optionals
    // and delete the kept pair that was there before.
    if (wrote_kept) put_back_pair(store, KEPT_ACCESS, kept_access, KEPT_SECRET, kept_secret);
  };
  const auto not_kept = [&](const CredentialError& e) {
    notes.push_back("the bucket keys could not be kept (" + e.text() + ")");
    keys_at_risk = true;
  };

  const Storage& live = app.config().storage;
  if (!is_folder_store(live)) {
    auto live_access = store.get(LIVE_ACCESS);
    auto live_secret = store.get(LIVE_SECRET);
    auto old_access = store.get(KEPT_ACCESS);
    auto old_secret = store.get(KEPT_SECRET);
    // The earlier kept pair must be readable too, since it is about to be overwritten and could
    // not be put back otherwise. Only the first error is reported.
    const CredentialError* unread = nullptr;
    for (const auto* read : {&live_access, &live_secret, &old_access, &old_secret}) {
      if (!*read && unread == nullptr) unread = &read->error();
    }
    if (unread != nullptr) {
      not_kept(*unread);
    } else if (holds_value(*live_access) && holds_value(*live_secret)) {
      kept_access = std::move(*old_access);
      kept_secret = std::move(*old_secret);
      // Set before the first write, so that a failure of the second also undoes the first.
      wrote_kept = true;
      auto written = store.set(KEPT_ACCESS, **live_access);
      if (written) written = store.set(KEPT_SECRET, **live_secret);
      if (written) {
        // The record is kept only when both keys are stored with it; after a failed copy next.kept
        // stays what it was.
        next.kept = live;
      } else {
        put_back_kept();
        not_kept(written.error());
      }
    }
  }
  // The live pair has not been touched up to here, so on a failed save putting the kept pair back
  // is enough to return to the old store.
  if (auto saved = app.save_config(std::move(next)); !saved) {
    put_back_kept();
    return std::unexpected(std::move(saved.error()));
  }
  (void)drop_next_keys(store);
  if (keys_at_risk) {
    notes.emplace_back("the old bucket keys stay in the live entries");
  } else {
    // This also runs when the live store was already a folder, clearing whatever the live entries
    // still hold. A failed removal is only noted, because the switch itself is already saved.
    std::vector<std::string> failures;
    for (const auto entry : {LIVE_ACCESS, LIVE_SECRET}) {
      if (auto forgotten = forget_secret(store, entry); !forgotten) failures.push_back(std::move(forgotten.error()));
    }
    if (!failures.empty()) notes.push_back("the old bucket keys were not removed (" + joined(failures, "; ") + ")");
  }
  if (!notes.empty()) app.log("storage: switched to the folder; " + joined(notes, "; "));
  return {};
}

}  // namespace

std::expected<void, std::string> switch_live_store(App& app, std::uint64_t clips) {
  Supervisor& sup = app.supervisor;
  // These refusals come before any change, so the caller can simply try again once the cause is
  // gone.
  if (sup.updating) return std::unexpected("an update is installing");
  if (!app.picked.card) return std::unexpected("no card is picked");
  if (!sup.credentials) return std::unexpected(no_store_text());

  const Storage target = *app.picked.card;
  Config next = app.config();
  // The old provider is taken from the App's configuration, which still describes the store being
  // left.
  next.last_move = LastMove{utc_minute_text(sup.clock->unix_secs()),
                            std::string(store_provider(app.config().storage)), clips};
  next.storage = target;
  const bool to_folder = is_folder_store(target);
  auto switched = to_folder ? switch_to_folder(app, *sup.credentials, std::move(next))
                            : switch_to_bucket(app, *sup.credentials, std::move(next));
  if (!switched) return switched;

  // Reached only after a successful switch; a failed one leaves the move files where they are. The
  // restart's result is not passed on, so success here means switched, not restarted.
  remove_move_files(app.paths().state);
  app.log(std::string("storage: switched; restarting on ") + (to_folder ? "fs" : "s3"));
  (void)app.restart_on_saved_values();
  return {};
}

std::expected<void, std::string> remove_kept(App& app) {
  CredentialStore* store = app.supervisor.credentials.get();
  if (store == nullptr) return std::unexpected(no_store_text());
  // Keys first, record second: if a removal fails, the configuration still shows the kept store.
  for (const auto entry : {KEPT_ACCESS, KEPT_SECRET}) {
    if (auto removed = store->remove(entry); !removed) return std::unexpected(removed.error().text());
  }
  Config next = app.config();
  next.kept.reset();
  if (auto saved = app.save_config(std::move(next)); !saved) return std::unexpected(std::move(saved.error()));
  app.log("storage: the kept bucket keys were removed");
  return {};
}

std::string utc_minute_text(std::uint64_t secs) {
  // Days to the civil date over 400-year eras of 146097 days, the era
  // counted from 0000-03-01 so that a leap day ends its year.
  const std::uint64_t z = secs / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  // Example for secs 0: z is 719468, era 4 and day of era 135080. That gives year of era 369 and
  // day of year 306, then mp 10, so day 1 and month 1, and the year is 369 + 1600 + 1 = 1970.
  const std::uint64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: one per 1460 days, less those the century
  // years skip, and a correction for the era's last day.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, where each run of five has 153 days, so mp 0 is March and 10
  // and 11 are January and February. Those two belong to the next civil year, hence the 1 added
  // below.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04" PRIu64 "-%02" PRIu64 "-%02" PRIu64 " %02" PRIu64 ":%02" PRIu64, year, month,
                day, (secs % 86400) / 3600, (secs % 3600) / 60);
  return text;
}

std::expected<Secret, std::string> read_next_secret(CredentialStore& store, std::string_view name) {
  auto value = store.get(name);
  if (!value) return std::unexpected(value.error().text());
  // A missing and an empty entry give the same error, so callers never receive an empty key.
  if (!*value || (*value)->empty()) return std::unexpected("nothing is stored under Tovlane/" + std::string(name));
  return std::move(**value);
}

void put_back_pair(CredentialStore& store, std::string_view access_entry, const std::optional<Secret>& access,
                   std::string_view secret_entry, const std::optional<Secret>& secret) {
  for (const auto& [entry, value] : {std::pair{access_entry, &access}, std::pair{secret_entry, &secret}}) {
    // No value means the entry did not exist before, so putting it back means removing it. Errors
    // are ignored and both entries are tried.
    if (*value) {
      (void)store.set(entry, **value);
    } else {
      (void)store.remove(entry);
    }
  }
}

void restore_live_keys(CredentialStore& store, const std::optional<Secret>& access,
                       const std::optional<Secret>& secret) {
  put_back_pair(store, LIVE_ACCESS, access, LIVE_SECRET, secret);
}

void drop_kept_keys(CredentialStore& store) {
  (void)store.remove(KEPT_ACCESS);
  (void)store.remove(KEPT_SECRET);
}

}  // namespace tovlane
