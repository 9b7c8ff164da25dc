/*
 * Drives the move of stored clips to the picked store as a set of stages kept in app.move. A copy
 * pass runs as a child process, and a request to switch then waits until a probe finds the server
 * quiet. A final pass follows, and the live store is switched only if the clip figures are equal
 * before and after it. Each tick is a first look that says whether a probe is due, the probe
 * itself, and a second look that reads the child and moves the stage on. The child's process id is
 * noted on disk, so that a later run can end one left behind.
 */
#include "storage/move.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "storage/migrate.hpp"
#include "storage/provider_cards.hpp"
#include "storage/storage.hpp"
#include "storage/store_switch.hpp"

namespace tovlane {
namespace {

using Stage = App::MoveStage;

constexpr std::string_view LOG_PREFIX = "storage: move: ";

std::string state_file(const App& app, std::string_view name) {
  return join_path(app.paths().state, std::string(name));
}

std::string destination_word(const Storage& card) { return is_folder_store(card) ? "fs" : "s3"; }

// Writes a small file whole, without following a link planted at its name.
std::expected<void, std::string> write_small_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  // A short write sets no errno, so EIO stands for it.
  if (n != static_cast<ssize_t>(bytes.size())) return std::unexpected(errno_text(n < 0 ? errno : EIO));
  // release() gives the descriptor up first, so it is not closed twice, and an error that shows
  // only at close is still told.
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The supervisor holds a copy, so it has to be renewed after a change of stage or progress.
void update_note(App& app) { app.supervisor.move_note = move_summary(app); }

// A new pass takes the place of the running one; the note already names the new one.
void replace_pass(App::MoveState& move, std::unique_ptr<MovePass> pass) {
  // Both passes use the same note path. Without this the old pass's destructor would remove the
  // file that already holds the new process id.
  if (move.pass) move.pass->note.clear();
  move.pass = std::move(pass);
}

// A line of the pass as it may be shown and logged: the keys it was given redacted.
std::string for_log(const App::MoveState& move, std::string_view line) {
  static const std::vector<Secret> none;
  // Without a pass there are no keys to redact by, so text from a run has to come through here
  // while its pass is still held.
  return redact_values(line, move.pass ? move.pass->secrets : none);
}

// Why a pass that ended without its clean summary and exit 0 counts for nothing.
std::string exit_text(std::int32_t code, const MigrateFailure& failure) {
  // A negative code stands for a signal. Code 2 with the text "boom" gives "the pass ended with
  // exit code 2: boom".
  std::string text = code < 0 ? "the pass was ended by a signal" : "the pass ended with exit code " + std::to_string(code);
  if (!failure.text.empty()) text += ": " + failure.text;
  return text;
}

// The pass has ended: its last lines, its stderr and its verdict move the stage on.
void finish_pass(App& app, std::int32_t code, MoveProbe& probe) {
  auto& move = app.move;
  SpawnedChild& run = *move.pass->run;
  // The summary may be among the lines not yet read, so they are taken before the outcome is
  // looked at.
  for (const auto& line : run.out_lines()) on_move_line(app, line);
  std::string stderr_text;
  for (const auto& line : run.err_lines()) {
    if (!stderr_text.empty()) stderr_text += '\n';
    stderr_text += line;
  }
  move.dropped_lines = saturating_add(move.dropped_lines, run.take_dropped());
  // A run that died without a summary has not had its unlogged failures counted in the log; after
  // a summary this does nothing.
  log_failed_overflow(app);
  auto failure = migrate_failure_kind(code, stderr_text);
  if (!failure.text.empty()) failure.text = for_log(move, failure.text);
  if (move.dropped_lines > 0) {
    app.log(std::string(LOG_PREFIX) + std::to_string(move.dropped_lines) +
            " lines of the pass's output were dropped (more than were taken at once)");
  }
  // Let go before the stage is chosen, since after_final_pass() may put a new pass in this same
  // place. The reference to the run is dead from here on.
  move.pass.reset();

  const bool final = move.stage == Stage::Final;
  const Stage not_done = final ? Stage::Incomplete : Stage::Stopped;
  // Points into move.report, which a new final pass resets, so it must not be used after
  // after_final_pass() has run.
  const auto* done = move.report.outcome ? std::get_if<MigrateDone>(&*move.report.outcome) : nullptr;
  // The order matters: an unsupported run outranks its own summary, and failed objects outrank the
  // exit code, so a summary with failed=2 is Incomplete even when the code is 0.
  if (failure.kind == MigrateFailure::Kind::Unsupported) {
    move.stage = Stage::Unavailable;
  } else if (done && done->failed != 0) {
    move.stage = Stage::Incomplete;
  } else if (done && code == 0) {
    // The stage returned need not be an end: it can be Final again or Waiting.
    move.stage = final ? after_final_pass(app, probe) : Stage::Copied;
  } else if (done) {
    // A summary of success is not believed from a run that failed.
    move.wait_text = exit_text(code, failure);
    app.log(std::string(LOG_PREFIX) + "not believed: " + move.wait_text);
    move.stage = Stage::Incomplete;
  } else {
    if (failure.kind == MigrateFailure::Kind::Other) {
      move.wait_text = exit_text(code, failure);
      app.log(std::string(LOG_PREFIX) + move.wait_text);
    }
    // A stopped run, a refused destination and a clean exit without a summary come here as well,
    // with no new text: a final pass becomes Incomplete, a copy pass Stopped.
    move.stage = not_done;
  }
}

}  // namespace

MovePass::~MovePass() {
  // The run goes before its note, so a break between the two still leaves the process id on disk
  // for end_left_pass().
  run.reset();
  if (!note.empty()) remove_file_quietly(note);
}

std::expected<void, std::string> start_move(App& app) {
  auto& move = app.move;
  // A restore keeps the server and the live store as they are; a guided
  // set-up may still replace the picked card and its keys.
  if (app.restoring || app.setup.running()) return std::unexpected("not now");
  if (app.supervisor.updating) {
    // An update is no error to the caller: the call succeeds and the stage carries the answer.
    move.stage = Stage::NotNow;
  } else {
    // A new copy pass would overtake the final one or the switch itself.
    if (move.stage == Stage::Final || move.stage == Stage::Dark) return std::unexpected("a move is under way");
    // A stop file left by an earlier request would speak to the new pass too, so it goes before
    // the pass starts.
    remove_file_quietly(state_file(app, MOVE_STOP_FILE));
    auto pass = start_migrate_pass(app);
    // A start that fails leaves the stage, the report and a pass already running as they were.
    if (!pass) return std::unexpected(std::move(pass.error()));
    replace_pass(move, std::move(*pass));
    reset_pass(move);
    move.wait_text.clear();
    move.stage = Stage::Copying;
  }
  update_note(app);
  return {};
}

// A running pass is only asked to stop. Its stage stays until the child has ended and
// finish_pass() gives the verdict.
std::expected<void, std::string> stop_move(App& app) {
  const std::string& state = app.paths().state;
  if (auto made = make_dirs(state); !made) return std::unexpected(std::move(made.error()));
  if (auto written = write_small_file(state_file(app, MOVE_STOP_FILE), MOVE_STOP_BYTES); !written) {
    return std::unexpected(std::move(written.error()));
  }
  app.log("storage: move: stop asked for");
  auto& move = app.move;
  if (move.stage == Stage::Waiting) {
    // No pass runs to read the file: the wait itself ends here.
    move.stage = move.asked_from == Stage::Ready ? Stage::Ready : Stage::Copied;
    move.wait_text.clear();
    app.log("storage: move: the switch was called off; nothing was switched");
    update_note(app);
  }
  return {};
}

std::expected<void, std::string> switch_store(App& app) {
  auto& move = app.move;
  // The switch changes the live store and restarts the server: not under a
  // restore, nor while a guided set-up may still replace the picked card.
  if (app.restoring || app.setup.running()) return std::unexpected("not now");
  if (app.supervisor.updating) {
    move.stage = Stage::NotNow;
  } else if (move.stage == Stage::Ready || move.stage == Stage::Copied) {
    move.asked_from = move.stage;
    move.stage = Stage::Waiting;
    // Zero makes the first probe due at the next look, without the usual interval.
    move.next_probe_ms = 0;
    move.wait_text.clear();
    // Counts the repeats within one request, so a new request gets the full allowance.
    move.final_passes = 0;
  }
  app.log("storage: switch asked for; waiting for a quiet box");
  update_note(app);
  return {};
}

// Leaves app.move alone: the caller decides when the new pass takes the old one's place, and an
// error on the way changes no stage.
std::expected<std::unique_ptr<MovePass>, std::string> start_migrate_pass(App& app) {
  if (!app.picked.card) return std::unexpected("no card is picked");
  const Storage card = *app.picked.card;
  CredentialStore* store = app.supervisor.credentials.get();
  if (store == nullptr) return std::unexpected(CredentialError{CredentialError::Kind::NoStore, {}}.text());
  auto env = migrate_env(app.config(), app.paths(), *store, app.oneshot_hardware, card);
  if (!env) return std::unexpected(env.error().message());
  const std::string word = destination_word(card);
  app.log("storage: move: a migrate pass to " + word + " started");
  if (!app.spawner) return std::unexpected("no copy pass can be started in this build");
  auto run = app.spawner->spawn(app.server_program(), migrate_args(app.paths().state, word, false), *env);
  if (!run) return std::unexpected(std::move(run.error()));

  std::string note;
  if (const auto pid = (*run)->pid(); pid > 0) {
    note = state_file(app, MOVE_PASS_NOTE);
    // A note that cannot be written does not hold up the pass. The empty path means there is
    // nothing to remove, and no later run can find this child.
    if (!write_small_file(note, std::to_string(pid) + "\n")) note.clear();
  }
  auto pass = std::make_unique<MovePass>(std::move(*run), std::move(note));
  // Taken from the same environment the child was given, so what it echoes of those values can be
  // redacted.
  pass->secrets = sensitive_values(*env);
  return pass;
}

// wait_text and final_passes are left alone, as they belong to the request and outlast a single
// pass.
void reset_pass(App::MoveState& move) {
  move.report = MigrateReport{};
  move.failed_lines = 0;
  move.dropped_lines = 0;
  move.overflow_logged = false;
}

void on_move_line(App& app, std::string_view line) {
  auto& move = app.move;
  // The report gets the full stream; the tests below only choose what is logged.
  parse_migrate_line(move.report, line);
  const auto trimmed = trim(line);
  if (!trimmed.starts_with("migrate: ")) return;
  const auto rest = trimmed.substr(9);
  if (rest.starts_with("FAILED ")) {
    move.failed_lines = saturating_add(move.failed_lines, 1);
    // Still counted above, so that log_failed_overflow() can tell how many were held back.
    if (move.failed_lines > MOVE_FAILED_LOGGED) return;
  } else if (rest.starts_with("done ") || rest.starts_with("stopped ")) {
    // Puts the count of held-back failures ahead of the summary in the log.
    log_failed_overflow(app);
  } else {
    return;
  }
  app.log(std::string(LOG_PREFIX) + for_log(move, trimmed));
}

// Writes its line at most once a pass. Were the limit 5, then 8 failed lines would give "3 more".
void log_failed_overflow(App& app) {
  auto& move = app.move;
  if (move.failed_lines <= MOVE_FAILED_LOGGED || move.overflow_logged) return;
  move.overflow_logged = true;
  app.log(std::string(LOG_PREFIX) + "… and " + std::to_string(move.failed_lines - MOVE_FAILED_LOGGED) +
          " more FAILED lines");
}

App::MoveStage start_final_pass(App& app, const std::optional<ServerStats>& stats) {
  auto& move = app.move;
  // Kept from before the pass starts, so a clip that arrives while it runs shows up as a
  // difference afterwards.
  move.stats_before = stats;
  remove_file_quietly(state_file(app, MOVE_STOP_FILE));
  auto pass = start_migrate_pass(app);
  if (!pass) {
    move.wait_text = pass.error();
    app.log(std::string(LOG_PREFIX) + "the final pass could not start: " + pass.error());
    // The stage is returned and not set, so the caller has to store it.
    return Stage::Incomplete;
  }
  replace_pass(move, std::move(*pass));
  reset_pass(move);
  return Stage::Final;
}

App::MoveStage after_final_pass(App& app, MoveProbe& probe) {
  auto& move = app.move;
  // Taken out of the probe, so one answer serves one decision.
  const std::optional<Busy> busy = std::exchange(probe.busy, std::nullopt);
  const bool quiet = busy && busy->kind == Busy::Kind::Quiet;
  const auto& before = move.stats_before;
  const auto& after = probe.stats;
  // Both figures have to be known and equal. With 40 clips before and 41 after, or with either
  // reading absent, nothing is switched.
  if (quiet && before && after && before->clips == after->clips && before->used == after->used) {
    auto switched = switch_live_store(app, move.report.plan_clips);
    if (switched) return Stage::Dark;
    move.wait_text = std::move(switched.error());
    app.log(std::string(LOG_PREFIX) + "not switched: " + move.wait_text);
    // An update that is under way when the switch fails makes it a matter of waiting, not a failed
    // move.
    return app.supervisor.updating ? Stage::NotNow : Stage::Incomplete;
  }
  // The limit ends the chase on a store that keeps growing.
  if (move.final_passes < MOVE_EXTRA_FINAL_PASSES) {
    ++move.final_passes;
    app.log("storage: move: clips arrived during the final pass; one more pass");
    // Quiet but changed: the newest figures become the baseline, and the next pass starts at once.
    if (quiet) return start_final_pass(app, after);
    // Not quiet, or not known to be: the move goes back to waiting, with the next probe due
    // immediately.
    move.wait_text = busy.value_or(Busy::unknown("")).text();
    move.next_probe_ms = 0;
    move.asked_from = Stage::Copied;  // everything up to now has been copied
    return Stage::Waiting;
  }
  move.wait_text = "clips kept arriving during the final pass";
  app.log("storage: move: not switched: clips kept arriving during the final pass");
  return Stage::Incomplete;
}

MoveLook move_first_look(App& app, std::uint64_t now) {
  auto& move = app.move;
  move.looked = true;
  move.due = false;
  if (move.stage == Stage::Final && move.pass) {
    // The figures must be taken after the last copy, so a final pass is due for a probe only once
    // its child has ended.
    move.due = move.pass->run->poll_exit().has_value();
  } else if (move.stage == Stage::Waiting) {
    move.due = now >= move.next_probe_ms;
  }
  MoveLook look;
  look.due = move.due;
  // The command is all move_probe() needs, so the probe can run between the two looks without
  // touching the app.
  if (move.due) look.command = app.server_command_with_scratch();
  return look;
}

MoveProbe move_probe(const ScratchCommand& command) {
  MoveProbe probe;
  probe.busy = probe_busy(command);
  // Figures are asked for only when quiet. Otherwise they stay absent, which after_final_pass()
  // treats as no match.
  if (probe.busy->kind == Busy::Kind::Quiet && command.env) {
    probe.stats = server_stats(command.program, *command.env, MOVE_STATS_LIMIT);
  }
  return probe;
}

bool move_second_look(App& app, std::uint64_t now, MoveProbe probe) {
  auto& move = app.move;
  const Stage stage_before = move.stage;
  const std::string text_before = move.wait_text;
  bool changed = false;

  if ((move.stage == Stage::Copying || move.stage == Stage::Final) && move.pass) {
    SpawnedChild& run = *move.pass->run;
    const auto lines = run.out_lines();
    // What the child prints between the read above and this check is picked up by finish_pass(),
    // which reads once more.
    const auto code = run.poll_exit();
    move.dropped_lines = saturating_add(move.dropped_lines, run.take_dropped());
    for (const auto& line : lines) on_move_line(app, line);
    changed = !lines.empty();
    // A final pass is judged only with the probe taken after it ended.
    if (code && (move.stage != Stage::Final || move.due)) {
      finish_pass(app, *code, probe);
      changed = true;
    }
  }

  // A wait begun during this look is probed from the next tick on.
  if (move.stage == Stage::Waiting && stage_before == Stage::Waiting) {
    // An update ends the wait, and the switch has to be asked for again.
    if (app.supervisor.updating) {
      move.stage = Stage::NotNow;
      move.looked = false;
    } else if (now >= move.next_probe_ms && (!move.looked || move.due)) {
      move.next_probe_ms = now + MOVE_PROBE_EVERY_MS;
      // A look that brings no probe counts as unknown and never as quiet, so it cannot start the
      // final pass.
      const Busy busy = std::exchange(probe.busy, std::nullopt).value_or(Busy::unknown(""));
      if (busy.kind == Busy::Kind::Quiet) {
        move.stage = start_final_pass(app, probe.stats);
      } else {
        move.wait_text = busy.text();
      }
    }
  }

  if (move.stage == Stage::Dark && app.supervisor.status().code == StatusCode::Online) move.stage = Stage::Switched;
  move.looked = false;

  // Emptying the card also makes this run once for a switch, though the stage stays Switched.
  if (move.stage == Stage::Switched && app.picked.card) {
    auto& picked = app.picked;
    picked.card.reset();
    picked.check.clear();
    picked.free.reset();
    picked.said.clear();
    picked.needed = 0;
    ++picked.generation;
    app.monitor.recheck = true;
    app.monitor.free_bytes.reset();
    changed = true;
  }
  update_note(app);
  // True also when only the waiting text differs, so the caller learns of it without a change of
  // stage.
  return changed || move.stage != stage_before || move.wait_text != text_before;
}

MoveNote move_summary(const App& app) {
  const auto& move = app.move;
  switch (move.stage) {
    case Stage::Copying:
      return MoveNote{MoveNote::Moving{percent_of(copied_bytes(move.report), move.report.plan_bytes)}};
    case Stage::Waiting:
    case Stage::Final:
    case Stage::Dark: {
      std::string label;
      // The label stays empty when no card is picked.
      if (app.picked.card) label = std::string(provider_live_label(store_provider(*app.picked.card)));
      return MoveNote{MoveNote::Switching{std::move(label)}};
    }
    default:
      return MoveNote{};
  }
}

std::optional<std::string> end_left_pass(ProcessHost& host, const std::string& state_dir,
                                         const std::string& server_program) {
  const std::string note = join_path(state_dir, std::string(MOVE_PASS_NOTE));
  auto text = read_regular_file(note, 64);
  if (!text) {
    // A note that is there but does not read would fail the same way each time, so it is removed.
    if (text.error().kind != ReadFailure::Kind::Missing) remove_file_quietly(note);
    return std::nullopt;
  }
  std::optional<std::string> line;
  const auto pid = parse_u64(trim(*text));
  // The range is checked before narrowing, as a larger number could turn into another process's
  // id. Zero is refused because it does not name a single process.
  if (pid && *pid > 0 && *pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    // The program is passed along because the system may have given the id to another process
    // since; that answer yields no log line.
    const auto ended = host.end_stale(static_cast<std::uint32_t>(*pid), server_program);
    if (ended) {
      line = "storage: move: ended a copy pass an earlier run left going (pid " + std::to_string(*pid) + ")";
    } else if (ended.error() != "not that process any more") {
      line = "storage: move: a copy pass an earlier run left going could not be ended (pid " + std::to_string(*pid) +
             "): " + ended.error();
    }
  }
  // Removed whatever the outcome, so a process that could not be ended is reported once and not
  // tried again.
  remove_file_quietly(note);
  return line;
}

}  // namespace tovlane
