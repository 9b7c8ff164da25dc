// The quiet-moment probe: is the media server busy right now? It asks the
// server's job list ("admin jobs") and walks the scratch folder for anything
// that changed in the last two minutes. The update's install and the storage
// move's final pass wait for a quiet verdict.
//
// Usage, from a thread that may block (never with the App lock held):
//   ScratchCommand cmd;  // taken under the App lock: App::server_command_with_scratch()
//   const Busy verdict = probe_busy(cmd);
//   if (verdict.kind == Busy::Kind::Quiet) ...;  // verdict.text() for the owner
//
// The walk is bounded: at most SCRATCH_BUDGET status reads in all, four levels
// deep, no symbolic link followed; a walk cut short by the budget counts as
// activity just now.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "supervision/env.hpp"
#include "supervision/run_once.hpp"

namespace tovlane {

// The probe's verdict.
struct Busy {
  enum class Kind : std::uint8_t { Quiet, Clips, Upload, Recent, Unknown };
  Kind kind = Kind::Quiet;
  std::uint64_t count = 0;  // Clips: the work the job list counts (at least 1)
  std::string why;          // Unknown: why the server or the folder could not be asked

  static Busy quiet() { return {Kind::Quiet, 0, {}}; }
  static Busy clips(std::uint64_t n) { return {Kind::Clips, n, {}}; }
  static Busy upload() { return {Kind::Upload, 0, {}}; }
  static Busy recent() { return {Kind::Recent, 0, {}}; }
  static Busy unknown(std::string why) { return {Kind::Unknown, 0, std::move(why)}; }

  // "nothing is running", "one clip is still being made", "3 clips are still
  // being made", "an upload is arriving", "something finished a moment ago",
  // "this computer could not be asked: <why>".
  std::string text() const;
  bool operator==(const Busy&) const = default;
};

// What the probe needs, taken under the App lock: the server program, its
// one-shot environment (or why it cannot be built) and the scratch folder.
struct ScratchCommand {
  std::string program;
  std::expected<EnvMap, std::string> env;
  std::string scratch;
};

// Anything in the scratch folder younger than this counts as activity.
inline constexpr std::uint64_t RECENT_MS = 120000;
// Status reads one walk of the scratch folder may make.
inline constexpr std::uint64_t SCRATCH_BUDGET = 4096;
// Levels below each scratch entry that the walk opens.
inline constexpr int SCRATCH_DEPTH = 3;
// The job listing is quick; a hung server must not hold up the ticker long.
inline constexpr RunLimit JOBS_RUN_LIMIT{std::chrono::seconds(30)};

// The whole probe. Never fails: what cannot be asked is Busy::Unknown.
Busy probe_busy(const ScratchCommand& command);

// ---- Its parts, for tests and for callers with their own job listing ----

// A wall-clock instant: seconds and nanoseconds since the Unix epoch.
struct WallTime {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;  // 0 to 999999999
};
WallTime wall_now();

// The work the job listing counts: the queued, running and UNKNOWN sums of its
// "totals:" lines, added up (saturating); none when it has no totals line.
std::optional<std::uint64_t> job_total(std::string_view jobs_stdout);

// The newest modification below a path, as an age in whole milliseconds
// before `now` (0 for a time after it). `seen` is false when nothing could be
// read. Each status read takes one from `budget`; an exhausted budget answers
// (seen, 0) without touching the disk. Folders are opened `depth` levels down.
struct Seen {
  bool seen = false;
  std::uint64_t age_ms = 0;
  bool operator==(const Seen&) const = default;
};
Seen newest_mtime_ms(const std::string& path, WallTime now, int depth, std::uint64_t& budget);

// The scratch folder's activity: the smallest age of its entries' trees, and
// whether a ".upload-" entry changed in the last RECENT_MS. Fails with the
// system's text when the folder or one of its entries cannot be listed.
struct ScratchActivity {
  bool seen = false;
  std::uint64_t youngest_ms = 0;
  bool upload = false;
};
std::expected<ScratchActivity, std::string> scratch_activity(const std::string& scratch, WallTime now);

// The verdict from a job total and the scratch folder's activity.
Busy judge_busy(std::uint64_t jobs, const ScratchActivity& scratch);

}  // namespace tovlane
