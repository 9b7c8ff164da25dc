/*
 * Works out what a configured store is and what follows from it: folder or bucket, the room under
 * a folder, what the kept store can lend a new card, and what a doctor report says of the live
 * store. Providers are compared through store_provider, so blanks around the word do not matter
 * here. The key helpers write entry by entry and hand back the credential store's first refusal;
 * keys already written are not undone. record_store_check is the step that carries a report into
 * the App's shared state.
 */
#include "storage/storage.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.hpp"
#include "base/path_forms.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "state/app.hpp"
#include "storage/migrate.hpp"
#include "storage/store_rules.hpp"

namespace tovlane {

std::optional<std::string_view> provider_id(std::string_view word) {
  const int i = provider_index(word);
  // provider_index answers 5 for an unknown word, so the upper bound is what turns that into no
  // id. The view returned points into PROVIDER_WORDS, not into `word`.
  if (i < 0 || i > 4) return std::nullopt;
  return PROVIDER_WORDS[i];
}

std::string_view store_provider(const Storage& storage) {
  // For an odd word the result is a view into storage.provider, so it must not outlive the record.
  return provider_id(storage.provider).value_or(trim(storage.provider));
}

bool is_folder_store(const Storage& storage) { return store_provider(storage) == "local"; }

Storage folder_storage(std::string_view folder, std::string_view key_prefix) {
  Storage s;
  s.provider = "local";
  s.dir = std::string(trim(folder));
  s.key_prefix = std::string(trim(key_prefix));
  return s;
}

std::optional<std::string> folder_move_refusal(const Storage& live, std::string_view folder) {
  // No value means the move is allowed. A live bucket, or a folder store with no folder set yet,
  // has nothing that must stay in place.
  if (!is_folder_store(live) || is_blank(live.dir)) return std::nullopt;
  if (folder_form(trim(live.dir)) == folder_form(trim(folder))) return std::nullopt;
  return "move to another folder: not in this server build";
}

std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& folder) {
  // statvfs takes a C string and would stop at the NUL, measuring a different folder from the one
  // named.
  if (folder.find('\0') != std::string::npos) return std::unexpected("the folder's path holds a NUL");
  std::filesystem::path at(folder);
  // Climbs until something exists: for "/srv/media/new" with only "/srv" there, "/srv" is
  // measured. A relative path with no existing part ends empty, and a root is its own parent; both
  // end the climb with an error.
  for (;;) {
    std::error_code ec;
    if (!at.empty() && std::filesystem::exists(at, ec)) break;
    const auto parent = at.parent_path();
    if (at.empty() || parent == at) return std::unexpected("the folder has no existing parent");
    at = parent;
  }
  struct statvfs st{};
  if (::statvfs(at.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; 1000 blocks of
  // 4096 give 4096000 bytes.
  return saturating_mul(st.f_bavail, st.f_frsize);
}

namespace {

// The kept store when it may help a card of this provider: a bucket of the
// same provider that is not the live one's.
const Storage* kept_for(const Config& config, std::string_view provider) {
  // The pointer returned leads into `config`, so it holds only while config.kept is left alone.
  if (!config.kept) return nullptr;
  const auto kept = store_provider(*config.kept);
  if (kept != provider || kept == "local" || kept == store_provider(config.storage)) return nullptr;
  return &*config.kept;
}

}  // namespace

void fill_from_kept(Storage& card, const Config& config) {
  const Storage* kept = kept_for(config, store_provider(card));
  if (kept == nullptr) return;
  // Both fields must be blank. A card with only one of them typed is the user's own, and mixing in
  // the kept store's other half could name a bucket that does not exist.
  if (is_blank(card.endpoint) && is_blank(card.bucket)) {
    card.endpoint = kept->endpoint;
    card.bucket = kept->bucket;
    card.force_path_style = kept->force_path_style;
  }
  // True after the copy above, and also when the user typed the same endpoint and bucket by hand.
  // The region belongs to that one bucket, so it is taken over only on a match, replacing what the
  // card held.
  if (trim(card.endpoint) == trim(kept->endpoint) && trim(card.bucket) == trim(kept->bucket)) {
    card.region = kept->region;
  }
}

std::expected<bool, std::string> reuse_kept_keys(CredentialStore& store, const Config& config,
                                                 std::string_view provider) {
  if (kept_for(config, provider) == nullptr) return false;
  bool copied = false;
  for (const auto& [from, to] : {std::pair{"s3-access-kept", "s3-access-next"}, {"s3-secret-kept", "s3-secret-next"}}) {
    const auto held = store.len(to);
    if (!held) return std::unexpected(held.error().text());
    // A "-next" entry that already holds a key stays as it is. Each entry is judged alone, so one
    // may be kept and the other copied.
    if (*held != 0) continue;
    auto kept = store.get(from);
    if (!kept) return std::unexpected(kept.error().text());
    if (!*kept || (*kept)->empty()) continue;
    if (auto written = store.set(to, **kept); !written) return std::unexpected(written.error().text());
    copied = true;
  }
  return copied;
}

StoreCheckResult store_check_result(const Storage& live, const DoctorReport& report) {
  StoreCheckResult out;
  const bool folder = is_folder_store(live);
  const auto check = find_check(report.checks, folder ? STORE_CHECK : BUCKET_CHECK);
  const std::string folder_word = folder_verdict(report.checks);
  if (check) {
    // A folder's verdict comes from folder_verdict over all its lines, not from the status of the
    // check found: even an Ok line gives "FAIL" unless it reads as writable. A bucket passes its
    // status word through, "warn" and "skip" included.
    out.verdict = folder ? (folder_word == "writable" ? "ok" : "FAIL") : std::string(doctor_status_word(check->status));
    out.message = check->text;
  } else {
    out.verdict = "FAIL";
    out.message = report.other_lines.empty() ? "the check produced nothing to read; the log has the whole run"
                                             : report.other_lines.front();
  }
  out.log_line = folder ? "storage: fs " + folder_word : "storage: s3 " + out.verdict + " — " + out.message;
  out.live_verdict = live_home_verdict(store_provider(live), report.checks);
  return out;
}

void record_store_check(App& app, const DoctorReport& report) {
  auto result = store_check_result(app.config().storage, report);
  // Logged first, because the strings of `result` are moved out below.
  app.log(result.log_line);
  // A report without a line for the live store leaves the earlier live verdict and its time
  // standing, while store_check is replaced every time.
  if (result.live_verdict) {
    app.monitor.live_verdict = std::move(result.live_verdict);
    app.monitor.live_verdict_at = app.ms_since_clock_base();
  }
  app.store_check = App::StoreCheck{std::move(result.verdict), std::move(result.message)};
}

std::expected<bool, CredentialError> store_typed_keys(CredentialStore* store, std::string_view access_entry,
                                                      const Secret& access, std::string_view secret_entry,
                                                      const Secret& secret) {
  bool stored = false;
  for (const auto& [entry, value] : {std::pair{access_entry, &access}, {secret_entry, &secret}}) {
    const Secret trimmed(trim(value->view()));
    if (trimmed.empty()) continue;
    // Checked only once there is something to write, so two blank values succeed with false even
    // without a store.
    if (store == nullptr) return std::unexpected(CredentialError{CredentialError::Kind::NoStore, {}});
    if (auto written = store->set(entry, trimmed); !written) return std::unexpected(std::move(written.error()));
    stored = true;
  }
  return stored;
}

std::expected<void, std::string> drop_next_keys(CredentialStore& store) {
  auto access = forget_secret(store, "s3-access-next");
  // Both deletions are tried before either result is looked at, so a failure on the access key
  // does not leave the secret key untried.
  auto secret = forget_secret(store, "s3-secret-next");
  if (!access) return access;
  return secret;
}

void remove_move_files(const std::string& state_dir) {
  remove_file_quietly(join_path(state_dir, std::string(MOVE_MANIFEST_FILE)));
  remove_file_quietly(join_path(state_dir, std::string(MOVE_STOP_FILE)));
}

}  // namespace tovlane
