/*
 * Judges whether the server is at work by combining its job listing with the ages of the files in
 * the scratch folder. probe_busy fixes the current time, runs the listing, walks the folder and
 * passes both results to judge_busy; a failure at any step ends the probe as Unknown, never as
 * Quiet. The walk is recursive, and one budget is shared by reference across all scratch entries,
 * so its cost is bounded for the whole folder and not per entry.
 */
#include "admin/busy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>

#include "admin/admin.hpp"
#include "base/files.hpp"
#include "base/platform_words.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

constexpr std::string_view UPLOAD_PREFIX = ".upload-";
constexpr std::string_view TOTALS = "totals:";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing; none (errno set) when it cannot be.
DirPtr open_dir(int at, const char* name, int extra_flags) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // After a successful fdopendir the descriptor belongs to the DIR and closedir closes it. On
  // failure it is still ours to close, and errno is kept because close may overwrite the reason
  // the caller reports.
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return DirPtr(dir);
}

// readdir lists "." and ".." too. Walking them would read the same folder again or climb out of
// the tree.
bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Whole milliseconds from the modification time to now; 0 when it lies ahead.
std::uint64_t age_ms(const timespec& mtime, WallTime now) {
  // The 128-bit type keeps the product from overflowing, since 64 bits of nanoseconds span only
  // about 292 years. For example, now at 10 s and a change at 8.5 s give 2,000,000,000 -
  // 500,000,000 ns, which is 1500 ms.
  const __int128 ns = (static_cast<__int128>(now.secs) - mtime.tv_sec) * 1'000'000'000 + (now.nanos - mtime.tv_nsec);
  if (ns <= 0) return 0;
  const __int128 ms = ns / 1'000'000;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return ms > static_cast<__int128>(max) ? max : static_cast<std::uint64_t>(ms);
}

void keep_younger(Seen& best, const Seen& s) {
  if (s.seen && (!best.seen || s.age_ms < best.age_ms)) best = s;
}

// `name` relative to the open folder `at` (or a whole path with AT_FDCWD).
Seen walk(int at, const char* name, WallTime now, int depth, std::uint64_t& budget) {
  // Errs towards busy: what could not be looked at counts as changed just now, so a large folder
  // cannot pass as quiet.
  if (budget == 0) return {true, 0};
  --budget;
  struct stat st{};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // A folder's own time counts along with its contents, because it moves when an entry is added or
  // removed.
  Seen best{true, age_ms(st.st_mtim, now)};
  if (depth <= 0 || !S_ISDIR(st.st_mode)) return best;
  // O_NOFOLLOW: the entry may have been swapped for a link since the status read.
  const DirPtr dir = open_dir(at, name, O_NOFOLLOW);
  // A folder that cannot be opened still counts with its own age.
  if (!dir) return best;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot(entry->d_name)) continue;
    // With the budget spent, the first entry left unread counts as just now.
    const bool spent = budget == 0;
    keep_younger(best, walk(::dirfd(dir.get()), entry->d_name, now, depth - 1, budget));
    // `spent` was read before the call, because walk lowers the budget. With one read left, that
    // entry is read normally, the next one answers age 0, and the loop ends there.
    if (spent) break;
  }
  return best;
}

}  // namespace

std::string Busy::text() const {
  switch (kind) {
    case Kind::Quiet:
      return "nothing is running";
    case Kind::Clips:
      if (count == 1) return "one clip is still being made";
      return std::to_string(count) + " clips are still being made";
    case Kind::Upload:
      return "an upload is arriving";
    case Kind::Recent:
      return "something finished a moment ago";
    case Kind::Unknown:
      return std::string(platform_words().this_computer) + " could not be asked: " + why;
  }
  return {};
}

WallTime wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

// "totals: queued=2 running=1" gives 3, and further totals lines add to it. A count that does not
// parse adds 0. No totals line at all gives none, which must stay distinct from a total of 0.
std::optional<std::uint64_t> job_total(std::string_view jobs_stdout) {
  bool found = false;
  std::uint64_t total = 0;
  for (const auto line : split_lines(jobs_stdout)) {
    const auto text = trim(line);
    if (!text.starts_with(TOTALS)) continue;
    found = true;
    const auto words = split_words(text.substr(TOTALS.size()));
    // "totals: UNKNOWN 4" adds 4 and a bare "totals: UNKNOWN" adds 1, so without a readable number
    // the line still keeps the verdict from being Quiet.
    if (std::ranges::find(words, std::string_view("UNKNOWN")) != words.end()) {
      // The server could not count: the number after the first word, else one.
      const auto n = words.size() >= 2 ? parse_u64(words[1]) : std::nullopt;
      total = saturating_add(total, n.value_or(1));
      continue;
    }
    for (const auto word : words) {
      for (const std::string_view key : {"queued=", "running="}) {
        if (word.starts_with(key)) total = saturating_add(total, parse_u64(word.substr(key.size())).value_or(0));
      }
    }
  }
  if (!found) return std::nullopt;
  return total;
}

Seen newest_mtime_ms(const std::string& path, WallTime now, int depth, std::uint64_t& budget) {
  return walk(AT_FDCWD, path.c_str(), now, depth, budget);
}

std::expected<ScratchActivity, std::string> scratch_activity(const std::string& scratch, WallTime now) {
  // No O_NOFOLLOW here: the scratch folder itself may be a symbolic link, while links inside it
  // are not followed.
  const DirPtr dir = open_dir(AT_FDCWD, scratch.c_str(), 0);
  if (!dir) return std::unexpected(errno_text(errno));
  ScratchActivity activity;
  std::uint64_t budget = SCRATCH_BUDGET;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset on each pass because the walk below may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno_text(errno));
      break;
    }
    if (is_dot(entry->d_name)) continue;
    const bool spent = budget == 0;
    const Seen seen = walk(::dirfd(dir.get()), entry->d_name, now, SCRATCH_DEPTH, budget);
    if (seen.seen) {
      // youngest_ms starts at 0, so the first entry seen has to set it regardless; a plain minimum
      // would stay at 0.
      if (!activity.seen || seen.age_ms < activity.youngest_ms) activity.youngest_ms = seen.age_ms;
      activity.seen = true;
      // Only the name of a direct entry is tested, but its age is the youngest of everything
      // walked below it.
      if (std::string_view(entry->d_name).starts_with(UPLOAD_PREFIX) && seen.age_ms < RECENT_MS) activity.upload = true;
    }
    if (spent) break;
  }
  return activity;
}

// The order is the priority: counted jobs outrank an arriving upload, which outranks other recent
// changes. An age of exactly RECENT_MS is no longer recent.
Busy judge_busy(std::uint64_t jobs, const ScratchActivity& scratch) {
  if (jobs != 0) return Busy::clips(jobs);
  if (scratch.upload) return Busy::upload();
  if (scratch.seen && scratch.youngest_ms < RECENT_MS) return Busy::recent();
  return Busy::quiet();
}

Busy probe_busy(const ScratchCommand& command) {
  if (!command.env) return Busy::unknown(command.env.error());
  // Taken before the listing runs, so a file changed while the server answers lies ahead of this
  // time and gets age 0.
  const WallTime now = wall_now();
  auto listing = admin::run_whole(command.program, *command.env, {"admin", "jobs"}, std::nullopt, JOBS_RUN_LIMIT);
  if (!listing) return Busy::unknown(listing.error().sentence());
  const auto jobs = job_total(*listing);
  if (!jobs) return Busy::unknown("the job listing had no totals line");
  const auto scratch = scratch_activity(command.scratch, now);
  if (!scratch) return Busy::unknown(scratch.error());
  return judge_busy(*jobs, *scratch);
}

}  // namespace tovlane
