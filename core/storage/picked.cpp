/*
 * Keeps the one picked destination in app.picked and turns raw check results into short verdicts.
 * pick_card changes the shared App state and raises picked.generation, which still_current
 * compares before a result is accepted. check_move_folder works without the App and only gathers
 * facts; target_folder_verdict then weighs them, and plan_verdict judges a dry run and writes into
 * the move state. Both sort failures through migrate_failure_kind.
 */
#include "storage/picked.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "storage/storage.hpp"

namespace tovlane {
namespace {

void clear_folder_fields(App::PickedCard& picked) {
  picked.free.reset();
  picked.said.clear();
  picked.needed = 0;
}

// Deleting the keys and files of the card left behind ignores every error.
void forget_card_leftovers(App& app) {
  if (app.supervisor.credentials) (void)drop_next_keys(*app.supervisor.credentials);
  remove_move_files(app.paths().state);
}

// Writes the probe file whole and removes it; false when any step failed.
// The file is always a new one: whatever else stands at its name (a link
// planted there) is neither followed nor cut, and the probe fails. A regular
// probe file an earlier run left behind is removed first.
bool probe_folder(const std::string& folder) {
  const auto path = join_path(folder, std::string(PROBE_FILE));
  // lstat looks at the entry itself, so a link is not taken for the regular file it points to; it
  // stays, and O_EXCL makes the open below fail.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  bool ok = false;
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return false;
    ok = ::write(fd.get(), "probe", 5) == 5;
    // close stands before ok so that it runs even after a failed write, and its error counts
    // because some file systems report a lost write only there. release keeps UniqueFd from
    // closing the descriptor a second time.
    ok = ::close(fd.release()) == 0 && ok;
  }
  return ::unlink(path.c_str()) == 0 && ok;
}

// A failed dry run's reason: its own first line (the keys it was given
// redacted), or, when it said nothing, its exit.
std::string failure_text(const MigrateFailure& failure, std::int32_t code, std::span<const Secret> secrets) {
  if (!failure.text.empty()) return redact_values(failure.text, secrets);
  if (code < 0) return "the dry run was ended by a signal";
  return "the dry run ended with exit code " + std::to_string(code);
}

MigrateReport report_of(const RunOutput& run) {
  MigrateReport report;
  for (const auto line : split_lines(run.stdout_text)) parse_migrate_line(report, line);
  return report;
}

}  // namespace

// Both refusals come before any change, so a refused pick leaves the App as it was.
std::optional<std::string> pick_card(App& app, std::string_view provider) {
  if (move_under_way(app.move.stage)) return "a move is under way";
  if (app.setup.running()) return "not now";
  if (app.setup.provider != provider) app.setup = App::SetupState{};
  auto& picked = app.picked;
  // The live provider is no destination, so choosing it takes the pick back. The generation rises
  // even if no card was picked.
  if (provider == store_provider(app.config().storage)) {
    if (picked.card) forget_card_leftovers(app);
    picked.card.reset();
    picked.check.clear();
    clear_folder_fields(picked);
    ++picked.generation;
    // A stage of Switched outlives the unpick here, while picking a new card below resets it too.
    if (app.move.stage != App::MoveStage::Switched) reset_move_state(app.move);
    return std::nullopt;
  }
  // Picking the same provider again keeps the card, its check and its generation, so a check under
  // way still counts.
  if (picked.card && store_provider(*picked.card) == provider) return std::nullopt;
  forget_card_leftovers(app);
  Storage empty;
  empty.provider = std::string(provider);
  picked.card = std::move(empty);
  picked.check.clear();
  clear_folder_fields(picked);
  ++picked.generation;
  reset_move_state(app.move);
  return std::nullopt;
}

// The key prefix comes from the live store and not from the form, and a ticked path style is
// ignored for every provider but "other".
Storage bucket_card(const CardForm& form, std::string_view provider, const Storage& live) {
  Storage card;
  card.provider = std::string(provider);
  card.endpoint = std::string(trim(form.endpoint));
  card.bucket = std::string(trim(form.bucket));
  card.key_prefix = std::string(trim(live.key_prefix));
  card.force_path_style = provider == "other" && form.force_path_style;
  return card;
}

bool still_current(const App& app, std::uint64_t generation) {
  return app.picked.generation == generation && !move_under_way(app.move.stage);
}

std::string bucket_card_verdict(const DoctorReport& report) {
  const auto check = find_check(report.checks, BUCKET_CHECK);
  return check ? store_verdict(*check) : "unavailable";
}

std::vector<std::string> check_run_lines(const DoctorReport& report, std::span<const Secret> secrets) {
  std::vector<std::string> all;
  for (const auto& c : report.checks) {
    all.push_back(c.name + " " + std::string(doctor_status_word(c.status)) + (c.text.empty() ? "" : " " + c.text));
  }
  for (const auto& line : report.other_lines) all.push_back(line);
  if (all.empty()) all.push_back("nothing (exit " + std::to_string(report.code) + ")");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // With 45 lines and a limit of 40, i = 39 is the last slot: 39 lines are shown and the closing
    // one counts 45 - 39 = 6 more. Exactly 40 lines are all shown.
    if (i + 1 == CHECK_RUN_LOG_LINES && all.size() > CHECK_RUN_LOG_LINES) {
      lines.push_back("storage: the check said " + std::to_string(all.size() - i) + " lines more");
      break;
    }
    lines.push_back("storage: the check said: " + redact_values(all[i], secrets));
  }
  return lines;
}

// An unwritable folder does not end the check, as a failed dry run outranks the probe in the
// verdict. Only env and state_dir reach the run, so the caller must make them describe the same
// card. A run that exits with an error code is still a result here.
std::expected<FolderProbe, std::string> check_move_folder(const Storage& card, const std::string& program,
                                                          const EnvMap& env, const std::string& state_dir,
                                                          RunLimit limit) {
  const std::string folder(trim(card.dir));
  FolderProbe probe;
  probe.writable = make_dirs(folder).has_value() && probe_folder(folder);
  probe.free = free_bytes_under(folder);
  auto run = run_once(program, migrate_args(state_dir, "fs", true), env, limit);
  if (!run) return std::unexpected(std::move(run.error()));
  probe.dry_run = std::move(*run);
  probe.manifest_bytes = manifest_bytes_in(state_dir);
  return probe;
}

FolderVerdict target_folder_verdict(const FolderProbe& probe, std::span<const Secret> secrets) {
  FolderVerdict out;
  if (probe.free) out.free = *probe.free;
  using Kind = MigrateFailure::Kind;
  auto failure = migrate_failure_kind(probe.dry_run.code, probe.dry_run.stderr_text);
  switch (failure.kind) {
    case Kind::NotFailed:
      if (!probe.writable) {
        out.verdict = "not writable";
        break;
      }
      {
        const auto plan = report_of(probe.dry_run).plan_bytes;
        // The manifest's bytes are taken off the plan: plan 500 and manifest 200 need 300. The
        // comparison keeps a larger manifest from wrapping the unsigned difference; it gives 0.
        out.needed = plan > probe.manifest_bytes ? plan - probe.manifest_bytes : 0;
      }
      // Unknown free space does not count against the folder, and free equal to needed fits.
      out.verdict = out.free && *out.free < out.needed ? "would not fit" : "writable";
      break;
    case Kind::Unsupported:
      out.verdict = "unavailable";
      break;
    case Kind::DestinationRefused:
      out.verdict = "not writable";
      break;
    case Kind::Other:
      out.verdict = "refused";
      out.said = failure_text(failure, probe.dry_run.code, secrets);
      break;
  }
  return out;
}

std::optional<std::string> plan_verdict(App::MoveState& move, const RunOutput& dry_run,
                                        std::span<const Secret> secrets) {
  using Kind = MigrateFailure::Kind;
  auto failure = migrate_failure_kind(dry_run.code, dry_run.stderr_text);
  switch (failure.kind) {
    case Kind::NotFailed: {
      const auto report = report_of(dry_run);
      // Zero counts alone do not make a plan empty; plan_seen decides.
      if (!report.plan_seen) {
        move.stage = App::MoveStage::None;
        return "the plan came back empty; the log has the whole run";
      }
      move.plan_clips = report.plan_clips;
      move.plan_bytes = report.plan_bytes;
      move.stage = App::MoveStage::Ready;
      return std::nullopt;
    }
    case Kind::Unsupported:
      move.stage = App::MoveStage::Unavailable;
      return std::nullopt;
    case Kind::DestinationRefused:
      return "the destination refused";
    case Kind::Other:
      move.stage = App::MoveStage::None;
      return failure_text(failure, dry_run.code, secrets);
  }
  return std::nullopt;
}

}  // namespace tovlane
