/*
 * Turns the text printed by the server's admin commands into checks, verdict words and counts, and
 * runs the periodic monitor on top of them. A monitor turn decides under the App's lock what is
 * due, runs the slow commands with the lock released, then locks again to publish. monitor_due and
 * publish_monitor_results hold the decisions and share MonitorFields, which must be touched only
 * under that lock. The verdicts depend on exact phrases in the server's output, so a change of
 * wording there changes the answers here.
 */
#include "supervision/doctor.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/text.hpp"

namespace tovlane {
namespace {

// The text without trailing white space.
std::string_view trim_end(std::string_view text) {
  const auto t = trim(text);
  if (t.empty()) return {};
  // trim returns a view into `text`, so the pointer difference is the number of leading blanks,
  // which stay: "  ab " gives 2 + 2 = 4 characters, "  ab".
  return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

bool is_check_name(std::string_view word) {
  return !word.empty() && std::ranges::all_of(word, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool is_local(std::string_view provider) { return trim(provider) == "local"; }

}  // namespace

std::string_view doctor_status_word(DoctorStatus status) {
  switch (status) {
    case DoctorStatus::Skip: return "skip";
    case DoctorStatus::Ok: return "ok";
    case DoctorStatus::Warn: return "warn";
    case DoctorStatus::Fail: return "FAIL";
  }
  // Reached only for a value outside the enumerators.
  return "skip";
}

std::optional<DoctorStatus> parse_doctor_status(std::string_view word) {
  // Matching through doctor_status_word keeps the two directions in step. Case counts: "FAIL" is a
  // status, "fail" is not.
  for (auto status : {DoctorStatus::Skip, DoctorStatus::Ok, DoctorStatus::Warn, DoctorStatus::Fail})
    if (word == doctor_status_word(status)) return status;
  return std::nullopt;
}

DoctorReport parse_doctor_output(const RunOutput& output) {
  DoctorReport report;
  report.code = output.code;
  for (const auto line : split_lines(output.stdout_text)) {
    const auto w = split_words(line);
    // "db ok 3 tables" becomes the check "db" with the text "3 tables". "clips: 12" has a colon in
    // its first word, so it goes to other_lines.
    const auto status = w.size() >= 2 && is_check_name(w[0]) ? parse_doctor_status(w[1]) : std::nullopt;
    if (status) {
      // The text follows the status word's first occurrence after the name's.
      const auto after_name = line.find(w[0]) + w[0].size();
      // Searching from the start could hit the name itself, as in "ok_disk ok fine".
      const auto at = line.find(w[1], after_name);
      const auto text = at == std::string_view::npos ? std::string_view{} : trim(line.substr(at + w[1].size()));
      report.checks.push_back({std::string(w[0]), std::string(text), *status});
    } else if (!is_blank(line)) {
      report.other_lines.emplace_back(trim_end(line));
    }
  }
  // Error output is never read as checks, and its lines come after those of stdout, so
  // other_lines.front() prefers stdout.
  for (const auto line : split_lines(output.stderr_text))
    if (!is_blank(line)) report.other_lines.emplace_back(trim_end(line));
  return report;
}

// A non-zero exit is not an error here: the report carries the code along with whatever was
// printed.
std::expected<DoctorReport, std::string> run_doctor(const std::string& program, const EnvMap& env, RunLimit limit) {
  auto output = run_once(program, {"admin", "doctor"}, env, limit);
  if (!output) return std::unexpected(std::move(output.error()));
  return parse_doctor_output(*output);
}

std::optional<DoctorCheck> find_check(const std::vector<DoctorCheck>& checks, std::string_view name) {
  const DoctorCheck* best = nullptr;
  for (const auto& check : checks)
    if (check.name == name && (!best || check.status >= best->status)) best = &check;
  if (!best) return std::nullopt;
  return *best;
}

std::string store_verdict(const DoctorCheck& check) {
  switch (check.status) {
    case DoctorStatus::Fail: return bucket_verdict(check.text);
    case DoctorStatus::Ok: return "writable";
    // Warn and Skip both end here, while live_home_verdict calls a bucket with a warning
    // "reachable".
    default: return "unavailable";
  }
}

std::string bucket_verdict(std::string_view text) {
  if (text.find("is reachable but NOT writable") != std::string_view::npos) return "not writable";
  // The word sought stands between the first ": " and the next: "bucket media: denied: 403" gives
  // "denied". It must fill the whole piece, so "bucket media: denied by policy" gives
  // "unavailable".
  const auto first = text.find(": ");
  if (first == std::string_view::npos) return "unavailable";
  auto piece = text.substr(first + 2);
  piece = piece.substr(0, piece.find(": "));
  for (std::string_view word : {"denied", "timeout", "unreachable", "bucket missing"})
    if (piece == word) return std::string(word);
  return "unavailable";
}

std::string folder_verdict(const std::vector<DoctorCheck>& checks) {
  bool writable = false;
  for (const auto& check : checks) {
    if (check.name != STORE_CHECK) continue;
    // The first failed line settles the answer, even after a writable one. An Ok line counts only
    // with both phrases below, and the loop goes on in case a failure follows.
    if (check.status == DoctorStatus::Fail)
      return check.text.find("is not writable by this process") != std::string::npos ? "not writable" : "unavailable";
    if (check.status == DoctorStatus::Ok && check.text.starts_with("STORAGE_DIR=") &&
        check.text.find(" writable (probe file created and removed") != std::string::npos)
      writable = true;
  }
  return writable ? "writable" : "unavailable";
}

std::optional<std::string> live_home_verdict(std::string_view provider, const std::vector<DoctorCheck>& checks) {
  if (is_local(provider)) {
    // No value means the report says nothing of the store, which callers treat as a reason to keep
    // the last verdict; "unavailable" would overwrite it.
    if (!find_check(checks, STORE_CHECK)) return std::nullopt;
    return folder_verdict(checks);
  }
  const auto bucket = find_check(checks, BUCKET_CHECK);
  if (!bucket) return std::nullopt;
  switch (bucket->status) {
    case DoctorStatus::Ok:
    case DoctorStatus::Warn: return "reachable";
    case DoctorStatus::Fail: return bucket_verdict(bucket->text);
    case DoctorStatus::Skip: break;
  }
  return "unavailable";
}

std::optional<ServerStats> parse_server_stats(std::string_view stdout_text) {
  // Plain values with "read" flags: the last line of each kind decides.
  ServerStats stats;
  bool clips_read = false;
  bool used_read = false;
  for (const auto line : split_lines(stdout_text)) {
    if (line.starts_with("clips:")) {
      const auto w = split_words(line.substr(6));
      const auto clips = w.empty() ? std::nullopt : parse_u64(w[0]);
      // Set from every clips line, so an unreadable later one cancels an earlier good one.
      clips_read = clips.has_value();
      stats.clips = clips.value_or(0);
    } else if (line.starts_with("storage:")) {
      // The last storage line counts whole: what it lacks is not kept from an earlier one.
      used_read = false;
      stats.budget = 0;
      bool used_seen = false;
      bool budget_seen = false;
      for (const auto word : split_words(line.substr(8))) {
        // Only the first "used=" and the first "budget=" of a line count. "storage: used=500
        // budget=1000" gives 500 and 1000.
        if (!used_seen && word.starts_with("used=")) {
          used_seen = true;
          const auto used = parse_u64(word.substr(5));
          used_read = used.has_value();
          stats.used = used.value_or(0);
        } else if (!budget_seen && word.starts_with("budget=")) {
          budget_seen = true;
          stats.budget = parse_u64(word.substr(7)).value_or(0);
        }
      }
    }
  }
  // The clip count and the used bytes are both required; a missing or unreadable budget is simply
  // 0.
  if (!clips_read || !used_read) return std::nullopt;
  return stats;
}

std::optional<ServerStats> server_stats(const std::string& program, const EnvMap& env, RunLimit limit) {
  const auto output = run_once(program, {"admin", "stats", "--no-storage"}, env, limit);
  if (!output || output->code != 0) return std::nullopt;
  return parse_server_stats(output->stdout_text);
}

// Marks work as taken at the moment it is handed out, so the caller must carry it out: a stats
// read that fails is not due again until the period has passed.
MonitorDue monitor_due(MonitorFields& fields, bool up, std::uint64_t starts, std::uint64_t now, const Storage& live) {
  MonitorDue due;
  if (!up) return due;  // a pending recheck waits for the server
  if (now >= fields.next_stats_at) {
    due.stats = true;
    fields.next_stats_at = now + STATS_PERIOD_MS;
    if (is_local(live.provider))
      if (const auto dir = trim(live.dir); !dir.empty()) due.free_dir = std::string(dir);
  }
  // A new start count calls for a doctor run of its own. A recheck asked for at the same time is
  // met by that one run, since the flag is cleared below in either case.
  if (fields.seen_starts != starts) {
    fields.seen_starts = starts;
    due.doctor = true;
  } else {
    due.doctor = fields.recheck;
  }
  fields.recheck = false;
  return due;
}

std::string live_home_line(std::string_view verdict, std::uint64_t ms) {
  return "storage: the live home is " + std::string(verdict) + " (" + std::to_string(ms) + " ms)";
}

MonitorPublish publish_monitor_results(MonitorFields& fields, const MonitorDue& due, const MonitorResults& results,
                                       std::uint64_t now) {
  MonitorPublish out;
  if (due.stats) {
    if (results.stats) {
      // Taken before the comparison, so the flag is cleared even when the stats differ anyway.
      // After a failed read it stays set, and the old stats stay too.
      const bool refresh = std::exchange(fields.stats_refresh, false);
      if (!fields.stats || *fields.stats != *results.stats || refresh) out.changed = true;
      fields.stats = results.stats;
    }
    // Unlike the stats, a missing value replaces the old one, so the free space disappears when it
    // could not be read or the live store is not a folder.
    if (fields.free_bytes != results.free_bytes) {
      fields.free_bytes = results.free_bytes;
      out.changed = true;
    }
  }
  // Counts as a change even when the verdict is the same, because its time is new.
  if (due.doctor && results.verdict) {
    out.log_line = live_home_line(*results.verdict, results.doctor_ms);
    fields.live_verdict = results.verdict;
    fields.live_verdict_at = now;
    out.changed = true;
  }
  return out;
}

// Answers whether anything changed. Whatever the slow part needs is copied out in the first locked
// block, as the live store may change once the lock is gone.
bool monitor_turn(MonitorApp& app) {
  MonitorDue due;
  std::string provider;
  std::string program;
  // Starts as an error, so the commands run only if an environment was really built.
  std::expected<EnvMap, std::string> env = std::unexpected(std::string());
  ServerRunLease lease;
  {
    const auto lock = app.lock();
    const auto now = app.now_ms();
    const bool up = app.server_up();
    const auto live = app.live_store();
    due = monitor_due(app.monitor_fields(), up, app.server_starts(), now, live);
    if (!due.stats && !due.doctor) return false;
    provider = live.provider;
    program = app.server_program();
    env = app.server_env();
    // Taken under the same lock that saw the server up, and held over both commands.
    if (env) lease = app.server_run_lease();
  }

  // The slow part, with the lock released. A store whose environment cannot
  // be built yet still gets its free space read.
  MonitorResults results;
  if (due.free_dir)
    if (const auto free = app.free_bytes_under(*due.free_dir)) results.free_bytes = *free;
  if (env) {
    if (due.stats) results.stats = app.read_stats(program, *env);
    if (due.doctor) {
      const auto started = std::chrono::steady_clock::now();
      const auto report = app.doctor(program, *env);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // A doctor that could not run leaves the verdict empty, so publishing keeps the previous
      // one.
      if (report) {
        results.verdict = live_home_verdict(provider, report->checks);
        results.doctor_ms = static_cast<std::uint64_t>(took.count());
      }
    }
  }

  lease.release();

  MonitorPublish published;
  {
    const auto lock = app.lock();
    published = publish_monitor_results(app.monitor_fields(), due, results, app.now_ms());
    if (published.log_line) app.log(*published.log_line);
  }
  // Sent after the lock's block has closed, so listeners are not notified while it is held.
  if (published.changed) app.send_changed();
  return published.changed;
}

void monitor_loop(MonitorApp& app, std::stop_token stop) {
  // Guards no data; the condition variable just needs a lock to wait on. The predicate is always
  // false, so a spurious wake does not cut the pause short, while a stop request ends it at once.
  std::mutex sleep_mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    try {
      (void)monitor_turn(app);
    } catch (const std::exception&) {
      // A failed turn (memory) is retried on the next one; the thread must not die.
    }
    std::unique_lock sleep(sleep_mutex);
    (void)wake.wait_for(sleep, stop, MONITOR_TURN, [] { return false; });
  }
}

}  // namespace tovlane
