// The storage move: a copy pass of the server's migrate from the live store to
// the picked card while the server keeps serving, then, when the switch is
// asked for, a final pass at a quiet moment (up to three more while clips keep
// arriving), the switch of the live store and the wait for the restarted
// server. The commands' bodies (`start_move`, `stop_move`, `switch_store`)
// run with the App locked; the ticker drives the rest through `move_tick`'s
// three parts: a first look under the lock, the probe without it, and a
// second look under the lock again.
//
// A pass is believed only when its summary says every object arrived and it
// exited with 0; anything else leaves the old live store as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/busy.hpp"
#include "state/app.hpp"
#include "supervision/doctor.hpp"
#include "supervision/status.hpp"

namespace tovlane {

// The note naming a running pass's process, in the state folder.
inline constexpr std::string_view MOVE_PASS_NOTE = "move.pid";
// How often the quiet-moment probe runs while the switch waits.
inline constexpr std::uint64_t MOVE_PROBE_EVERY_MS = 5000;
// FAILED lines of one pass written to the log; the rest are counted.
inline constexpr std::uint64_t MOVE_FAILED_LOGGED = 20;
// Extra final passes made while clips keep arriving.
inline constexpr std::uint32_t MOVE_EXTRA_FINAL_PASSES = 3;
// How long the statistics may take during the switch's wait.
inline constexpr RunLimit MOVE_STATS_LIMIT{std::chrono::seconds(30)};

// The commands (the App locked). Each leaves the move note up to date.
// Starts a copy pass ("not-now" while an update installs); refused while the
// final pass runs or the store switches, and "not now" while a restore or a
// guided set-up is under way.
std::expected<void, std::string> start_move(App& app);
// Writes the stop file the running pass reads; a switch still waiting for
// its quiet moment is called off at once.
std::expected<void, std::string> stop_move(App& app);
// From "ready" or "copied": wait for a quiet moment, then make the final
// pass; "not now" while a restore or a guided set-up is under way.
std::expected<void, std::string> switch_store(App& app);

// Spawns a copy pass to the picked card, with the note of its process.
std::expected<std::unique_ptr<MovePass>, std::string> start_migrate_pass(App& app);
// A new pass's fresh report and counters.
void reset_pass(App::MoveState& move);

// What this tick found without the lock: the probe's answer (consumed by the
// step that reads it) and the statistics read when it said quiet.
struct MoveProbe {
  std::optional<Busy> busy;
  std::optional<ServerStats> stats;
};

// The steps of the tick (the App locked).
void on_move_line(App& app, std::string_view line);
void log_failed_overflow(App& app);
App::MoveStage start_final_pass(App& app, const std::optional<ServerStats>& stats);
App::MoveStage after_final_pass(App& app, MoveProbe& probe);

// The first look: whether a probe is due, and what it runs on.
struct MoveLook {
  bool due = false;
  std::optional<ScratchCommand> command;  // when due
};
MoveLook move_first_look(App& app, std::uint64_t now);
// Without the lock: the quiet-moment probe and, when quiet, the statistics.
MoveProbe move_probe(const ScratchCommand& command);
// The second look: the pass's lines and end, the waiting and dark stages and
// the move note. True when anything the page shows changed.
bool move_second_look(App& app, std::uint64_t now, MoveProbe probe);

// The note the tray and the status show for the move.
MoveNote move_summary(const App& app);

// At start-up, before anything is spawned: ends a pass a crashed run of the
// app left going (only the process its note names, and only while it still
// is our server program), then removes the note. The log line to write, if any.
std::optional<std::string> end_left_pass(ProcessHost& host, const std::string& state_dir,
                                         const std::string& server_program);

}  // namespace tovlane
