// What the application exchanges with the media server's storage migrate: its
// argument list, the move files in the state folder ("move.manifest" written
// by the run, "move.stop" asking it to stop), the report lines the run prints
// folded into a `MigrateReport`, the verdict on a finished run
// (`MigrateFailure`) and the manifest reader.
//
// The run is a child of ours, so everything read here is outside input: lines
// are read lossily, an overlong line is ignored, and a number that does not
// read counts as absent. Nothing here ever fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovlane {

inline constexpr std::string_view MOVE_MANIFEST_FILE = "move.manifest";
inline constexpr std::string_view MOVE_STOP_FILE = "move.stop";
// What "move.stop" holds.
inline constexpr std::string_view MOVE_STOP_BYTES = "stop\n";

// The longest report or manifest line read; a longer one is ignored (a real one is far shorter).
inline constexpr std::size_t MIGRATE_LINE_MAX = 16 * 1024;

// The run's summary line.
struct MigrateDone {
  std::uint64_t copied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  bool operator==(const MigrateDone&) const = default;
};
struct MigrateStopped {
  std::string reason;
  std::uint64_t remaining = 0;
  bool operator==(const MigrateStopped&) const = default;
};
struct MigrateDryRun {
  bool operator==(const MigrateDryRun&) const = default;
};
using MigrateOutcome = std::variant<MigrateDone, MigrateStopped, MigrateDryRun>;

// What one run has reported so far. Maps and sets are ordered by their text
// keys byte by byte.
struct MigrateReport {
  std::optional<std::string> first_failure;  // reason of the first FAILED line that had one
  std::optional<MigrateOutcome> outcome;
  std::uint64_t plan_clips = 0;
  std::uint64_t plan_objects = 0;
  std::uint64_t plan_bytes = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> clip_plans;  // clip -> (objects, bytes)
  std::map<std::string, std::uint64_t, std::less<>> clip_counts;  // objects copied or skipped
  std::uint64_t finished_bytes = 0;                                // sizes of objects copied or skipped
  std::map<std::string, std::uint64_t, std::less<>> progress;      // key -> bytes done, while in flight
  std::set<std::string, std::less<>> copied_clips;
  std::map<std::string, std::uint64_t, std::less<>> already;       // clip -> objects already at the destination
  std::set<std::string, std::less<>> failed_clips;
  std::set<std::string, std::less<>> failure_reasons;
  bool plan_seen = false;  // the totals line was read
  std::size_t longest_clip = 0;  // bytes of the longest planned clip (bounds the search of a key)

  bool operator==(const MigrateReport&) const = default;
};

// The verdict on a finished run, from its exit code and stderr.
struct MigrateFailure {
  enum class Kind : std::uint8_t { NotFailed, Unsupported, DestinationRefused, Other };
  Kind kind = Kind::NotFailed;
  std::string text;  // Other: the first non-blank stderr line, trimmed (may be empty)
  bool operator==(const MigrateFailure&) const = default;
};

struct ManifestEntry {
  std::string key;
  std::uint64_t size = 0;
  bool operator==(const ManifestEntry&) const = default;
};

// "admin" "storage" "migrate" "--to" <"s3"|"fs"> "--manifest" <state>/move.manifest
// "--stop-file" <state>/move.stop, then "--dry-run" when asked.
std::vector<std::string> migrate_args(const std::string& state_dir, std::string_view destination, bool dry_run);

// Records one output line of a run.
void parse_migrate_line(MigrateReport& report, std::string_view line);
// The clip a key belongs to; none when it belongs to none.
std::optional<std::string> clip_of_key(const MigrateReport& report, std::string_view key);
// Bytes done: finished objects plus those in flight.
std::uint64_t copied_bytes(const MigrateReport& report);

MigrateFailure migrate_failure_kind(std::int32_t code, std::string_view stderr_text);

// The usable lines of "move.manifest", one at a time.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : rest_(text) {}
  std::optional<ManifestEntry> next();

 private:
  std::string_view rest_;
};
// Every usable line, in order.
std::vector<ManifestEntry> read_move_manifest(std::string_view text);
// Sums a manifest fed in pieces: the sizes of the distinct keys, a later
// line replacing an earlier one with the same key.
class ManifestTally {
 public:
  void feed(std::string_view bytes);
  void finish();  // takes a last line without a newline
  std::uint64_t total() const;

 private:
  void take(std::string_view line);
  std::string partial_;
  bool cut_ = false;  // the line being gathered passed the cap; it is skipped
  std::map<std::string, std::uint64_t, std::less<>> sizes_;
};
std::uint64_t manifest_bytes(std::string_view text);
// The same for the manifest in the state folder; a missing or unreadable file counts as empty.
std::uint64_t manifest_bytes_in(const std::string& state_dir);

// Removes a file, ignoring every error.
void remove_file_quietly(const std::string& path);

}  // namespace tovlane
