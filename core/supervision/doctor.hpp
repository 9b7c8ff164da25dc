// The media server's self-check and the monitor thread.
//
// The doctor ("tovlane-server admin doctor") prints one line per check; this
// module parses them into a DoctorReport and turns a report into the short
// words shown about a store ("writable", "reachable", "not writable", ...).
// It also reads the server's statistics ("admin stats --no-storage"). The
// monitor keeps the window's storage facts fresh while the server runs:
// statistics every 60 s, the doctor after each new start of the server or on
// request, all slow work done with the App lock released.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "supervision/env.hpp"
#include "supervision/run_once.hpp"
#include "supervision/server_runs.hpp"

namespace tovlane {

// Ordered by severity.
enum class DoctorStatus : std::uint8_t { Skip = 0, Ok = 1, Warn = 2, Fail = 3 };

// "skip", "ok", "warn" or "FAIL".
std::string_view doctor_status_word(DoctorStatus status);
// The status a word names (exact case); none for any other word.
std::optional<DoctorStatus> parse_doctor_status(std::string_view word);

struct DoctorCheck {
  std::string name;  // only "a" to "z" and "_"
  std::string text;  // trimmed
  DoctorStatus status = DoctorStatus::Skip;
  bool operator==(const DoctorCheck&) const = default;
};

struct DoctorReport {
  std::vector<DoctorCheck> checks;       // in line order
  std::vector<std::string> other_lines;  // stdout lines that are no check, then every stderr line
  std::int32_t code = -1;
  bool operator==(const DoctorReport&) const = default;
};

// The check names the application looks for.
inline constexpr std::string_view STORE_CHECK = "store";
inline constexpr std::string_view BUCKET_CHECK = "bucket";

// How long one doctor or statistics run may take before it is ended. A store
// that never answers must not hold the monitor (or a store check) forever.
inline constexpr RunLimit DOCTOR_RUN_LIMIT{std::chrono::minutes(2)};
inline constexpr RunLimit STATS_RUN_LIMIT{std::chrono::minutes(1)};

// The report of a finished doctor run (its output and exit code).
DoctorReport parse_doctor_output(const RunOutput& output);
// Runs "admin doctor" once; the error is the start error (or the time-out sentence).
std::expected<DoctorReport, std::string> run_doctor(const std::string& program, const EnvMap& env,
                                                    RunLimit limit = DOCTOR_RUN_LIMIT);

// The most severe check of that name (the later line among equals).
std::optional<DoctorCheck> find_check(const std::vector<DoctorCheck>& checks, std::string_view name);
std::string store_verdict(const DoctorCheck& check);
std::string bucket_verdict(std::string_view text);
std::string folder_verdict(const std::vector<DoctorCheck>& checks);
// The live home's word for the provider; none when the report lacks the check it needs.
std::optional<std::string> live_home_verdict(std::string_view provider, const std::vector<DoctorCheck>& checks);

// The server's statistics: clip count, used bytes and budget (0 when not reported).
struct ServerStats {
  std::uint64_t clips = 0;
  std::uint64_t used = 0;
  std::uint64_t budget = 0;
  bool operator==(const ServerStats&) const = default;
};

// Reads the "clips:" and "storage:" lines of the statistics output; none
// unless both the clip count and the used bytes were read.
std::optional<ServerStats> parse_server_stats(std::string_view stdout_text);
// Runs "admin stats --no-storage" once; none on a start error or a non-zero exit.
std::optional<ServerStats> server_stats(const std::string& program, const EnvMap& env,
                                        RunLimit limit = STATS_RUN_LIMIT);

// ---- The monitor -------------------------------------------------------------

inline constexpr std::chrono::milliseconds MONITOR_TURN{500};
inline constexpr std::uint64_t STATS_PERIOD_MS = 60000;

// What the App keeps for the monitor (times in ms since the App's clock base).
struct MonitorFields {
  std::optional<ServerStats> stats;         // the last successful statistics reading
  std::optional<std::uint64_t> free_bytes;  // free bytes under the live folder (local store only)
  std::optional<std::uint64_t> seen_starts; // the server's start count when a start was last noticed
  std::optional<std::string> live_verdict;  // the live home's last verdict word
  std::uint64_t live_verdict_at = 0;
  std::uint64_t next_stats_at = 0;          // when the statistics are due next
  bool stats_refresh = false;               // the cap-saved mark: the next reading counts as a change
  bool recheck = false;                     // a doctor run on the live home is asked for
};

// What one turn has to do, decided under the lock.
struct MonitorDue {
  bool stats = false;
  bool doctor = false;
  std::optional<std::string> free_dir;  // the trimmed live folder, read with the statistics of a local store
};

// Steps the due-times and start bookkeeping; a pending recheck waits while the server is down.
MonitorDue monitor_due(MonitorFields& fields, bool up, std::uint64_t starts, std::uint64_t now, const Storage& live);

// What the lock-free part of a turn brought back.
struct MonitorResults {
  std::optional<ServerStats> stats;         // a successful reading only
  std::optional<std::uint64_t> free_bytes;  // none when not read or the reading failed
  std::optional<std::string> verdict;       // the live home's verdict, when the doctor gave one
  std::uint64_t doctor_ms = 0;              // how long the doctor took
};

// "storage: the live home is <verdict> (<ms> ms)".
std::string live_home_line(std::string_view verdict, std::uint64_t ms);

// Stores the results (under the lock); answers whether anything the window
// shows changed, and the log line to write, if any.
struct MonitorPublish {
  bool changed = false;
  std::optional<std::string> log_line;
};
MonitorPublish publish_monitor_results(MonitorFields& fields, const MonitorDue& due, const MonitorResults& results,
                                       std::uint64_t now);

// What the monitor needs of the application. The App adapter reaches the
// supervisor (start count, the server's slot, host and phase), the App's clock
// base, App::server_env, the storage module's free-space reading and the
// shell's event emitter.
class MonitorApp {
 public:
  virtual ~MonitorApp() = default;

  // Takes the App lock.
  virtual std::unique_lock<std::mutex> lock() = 0;

  // Called with the lock held.
  virtual MonitorFields& monitor_fields() = 0;
  virtual std::uint64_t now_ms() = 0;  // since the App's clock base
  // The server's slot says running, the process host says it runs, and the supervisor is supervising.
  virtual bool server_up() = 0;
  virtual std::uint64_t server_starts() = 0;
  virtual Storage live_store() = 0;
  virtual std::string server_program() = 0;
  virtual std::expected<EnvMap, std::string> server_env() = 0;
  // Counts the turn's runs as under way until it is dropped (see server_runs.hpp).
  virtual ServerRunLease server_run_lease() { return {}; }
  virtual void log(std::string_view line) = 0;

  // Called without the lock.
  virtual std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& folder) = 0;
  virtual std::optional<ServerStats> read_stats(const std::string& program, const EnvMap& env) {
    return server_stats(program, env);
  }
  virtual std::expected<DoctorReport, std::string> doctor(const std::string& program, const EnvMap& env) {
    return run_doctor(program, env);
  }
  // Sends "tovlane://changed"; a failure is the implementation's to ignore.
  virtual void send_changed() = 0;
};

// One turn of the monitor; answers whether it sent "tovlane://changed".
bool monitor_turn(MonitorApp& app);

// The monitor thread's body: a turn every 500 ms until the token asks it to
// stop (the application's token never does).
void monitor_loop(MonitorApp& app, std::stop_token stop = {});

}  // namespace tovlane
