// The picked card: the destination of a move, chosen among the provider cards
// and checked before any clip moves. Picking (with its housekeeping of the
// "-next" keys and the move files), the card a form describes, the folder
// probe with its dry run and verdict, and the verdict on a dry run's plan.
//
// A check runs in pieces with the App lock released in between; it notes the
// card's generation when it starts and drops its result when the card has
// changed (or a move has started) meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "state/app.hpp"
#include "storage/forms.hpp"
#include "supervision/doctor.hpp"
#include "supervision/run_once.hpp"

namespace tovlane {

// The probe file a folder check writes and removes.
inline constexpr std::string_view PROBE_FILE = ".tovlane-probe";
// How long a dry run of the migrate may take (it walks the whole live store).
inline constexpr RunLimit MIGRATE_PLAN_LIMIT{std::chrono::minutes(10)};

// Picks the card of a provider id (unpicks for the live provider); the
// refusal text when a move or the guided set-up is under way.
std::optional<std::string> pick_card(App& app, std::string_view provider);

// The card a bucket form describes, for the provider id.
Storage bucket_card(const CardForm& form, std::string_view provider, const Storage& live);

// The check's result still belongs to the card it was made for.
bool still_current(const App& app, std::uint64_t generation);

// The verdict on a bucket card: its doctor's "bucket" check, "unavailable" without one.
std::string bucket_card_verdict(const DoctorReport& report);

// A check run's lines for the log, so that a verdict the run did not give
// ("unavailable") can be read there: each check as "name status text", then
// its other lines, every value of `secrets` taken out; at most
// CHECK_RUN_LOG_LINES, the last saying how many more there were.
inline constexpr std::size_t CHECK_RUN_LOG_LINES = 40;
std::vector<std::string> check_run_lines(const DoctorReport& report, std::span<const Secret> secrets);

// What the folder check found.
struct FolderProbe {
  std::expected<std::uint64_t, std::string> free{0};
  RunOutput dry_run;
  std::uint64_t manifest_bytes = 0;
  bool writable = false;
};
// Creates the folder, writes and removes the probe file, reads the free
// space, makes the dry run and sums the manifest. The error is the dry run's
// start error (or its time-out).
std::expected<FolderProbe, std::string> check_move_folder(const Storage& card, const std::string& program,
                                                          const EnvMap& env, const std::string& state_dir,
                                                          RunLimit limit = MIGRATE_PLAN_LIMIT);

struct FolderVerdict {
  std::optional<std::uint64_t> free;
  std::string said;
  std::string verdict;  // "writable", "would not fit", "not writable", "unavailable", "refused"
  std::uint64_t needed = 0;
  bool operator==(const FolderVerdict&) const = default;
};
// `secrets` are the values the dry run was given (its environment's
// Sensitive ones): the texts taken from its output never hold them.
FolderVerdict target_folder_verdict(const FolderProbe& probe, std::span<const Secret> secrets);

// Sets the plan numbers and stage from a dry run; the error text to answer,
// if any, with the dry run's `secrets` redacted as for the log.
std::optional<std::string> plan_verdict(App::MoveState& move, const RunOutput& dry_run,
                                        std::span<const Secret> secrets);

}  // namespace tovlane
