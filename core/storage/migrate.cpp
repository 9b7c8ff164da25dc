/*
 * Folds the text a storage migrate run prints into a report, and reads the manifest that lists
 * what it moved. A report line is bounded in length and made valid UTF-8 first, then its leading
 * word picks the recorder that updates the report. Plan lines have to come before the lines about
 * keys, because progress is kept just for keys of a planned clip. The manifest has two readers
 * over one line parser: one walks text already in memory, the other gathers pieces of any size and
 * must be told when the input ends.
 */
#include "storage/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace tovlane {
namespace {

constexpr std::string_view PREFIX = "migrate: ";
constexpr std::string_view CLIPS = "clips/";

// ORs the bytes together, so a single byte with its top bit set decides the answer. Empty text
// counts as ASCII.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The first word that begins with `name`, its rest read as a number; absent
// when no word begins so or that word's rest does not read (later words are
// not tried).
std::optional<std::uint64_t> report_number(std::string_view text, std::string_view name) {
  // The view is this function's own, so eating it word by word leaves the caller's text whole for
  // the next number.
  for (auto w = next_word(text); !w.empty(); w = next_word(text)) {
    if (w.starts_with(name)) return parse_u64(w.substr(name.size()));
  }
  return std::nullopt;
}

// The smallest planned clip C for which the key holds "clips/" C "/"; none without one.
const std::string* planned_clip(const MigrateReport& report, std::string_view key) {
  // The pointer returned is to a key inside clip_plans and holds as long as that entry does. Both
  // searches below must give the same answer; they differ only in cost.
  if (report.clip_plans.empty()) return nullptr;
  if (report.clip_plans.size() <= 8) {
    // Few clips: ask each, in order (the first found is the smallest).
    for (const auto& [clip, plan] : report.clip_plans) {
      for (auto at = key.find(CLIPS); at != std::string_view::npos; at = key.find(CLIPS, at + 1)) {
        const auto rest = key.substr(at + CLIPS.size());
        // The size test makes the index valid, and the slash keeps clip "ab" from matching
        // "clips/abc/x".
        if (rest.size() > clip.size() && rest.starts_with(clip) && rest[clip.size()] == '/') return &clip;
      }
    }
    return nullptr;
  }
  // Many clips: every "clips/" X "/" of the key is a candidate, X no longer than the longest clip.
  const std::string* best = nullptr;
  for (auto at = key.find(CLIPS); at != std::string_view::npos; at = key.find(CLIPS, at + 1)) {
    const auto rest = key.substr(at + CLIPS.size());
    // One byte beyond the longest clip leaves room for its closing slash: with longest_clip = 4,
    // "clips/abcd/x" gives the window "abcd/", and the slash at 4 is still found.
    const auto window = rest.substr(0, std::min(rest.size(), report.longest_clip + 1));
    // A planned clip may itself hold a slash, so each one in the window is tried: "clips/a/b/x"
    // offers "a", then "a/b".
    for (auto slash = window.find('/'); slash != std::string_view::npos; slash = window.find('/', slash + 1)) {
      const auto it = report.clip_plans.find(rest.substr(0, slash));
      if (it != report.clip_plans.end() && (best == nullptr || it->first < *best)) best = &it->first;
    }
  }
  return best;
}

// A finished key leaves progress as its size joins finished_bytes, so copied_bytes() does not
// count it twice. Skipped objects add their size as well; a size that is absent or does not read
// adds 0.
void record_copied_or_skipped(MigrateReport& report, std::string_view text, bool copied) {
  auto rest = text;
  const auto key = next_word(rest);
  if (key.empty()) return;
  if (const auto it = report.progress.find(key); it != report.progress.end()) report.progress.erase(it);
  report.finished_bytes = saturating_add(report.finished_bytes, report_number(text, "size=").value_or(0));
  const auto clip = clip_of_key(report, key);
  if (!clip) return;
  // clip_of_key() can fall back on the key's shape, so clips that no plan line named are counted
  // too.
  ++report.clip_counts[*clip];
  if (copied) {
    report.copied_clips.insert(*clip);
  } else if (text.find("(already at the destination") != std::string_view::npos) {
    ++report.already[*clip];
  }
}

void record_progress(MigrateReport& report, std::string_view text) {
  const auto key = next_word(text);
  const auto counts = next_word(text);
  // Exactly two words are taken, the key and "done/total"; a third word drops the line.
  if (counts.empty() || !next_word(text).empty()) return;
  const auto slash = counts.find('/');
  if (slash == std::string_view::npos) return;
  const auto done = parse_u64(counts.substr(0, slash));
  const auto total = parse_u64(counts.substr(slash + 1));
  if (!done || !total) return;
  // A key in flight was planned when it came (and planned clips are never
  // dropped), so only a new key is looked up among the plan.
  auto it = report.progress.find(key);
  if (it == report.progress.end()) {
    if (planned_clip(report, key) == nullptr) return;
    it = report.progress.emplace(std::string(key), 0).first;
  }
  // The new value replaces the last one and is held to the total: "700/500" records 500.
  it->second = std::min(*done, *total);
}

void record_failed(MigrateReport& report, std::string_view text) {
  // The key ends at the first ": " and not at the first blank, so a key with spaces stays whole.
  // Without that mark the full text is the key and there is no reason.
  const auto cut = text.find(": ");
  const auto key = text.substr(0, cut);
  const auto reason = cut == std::string_view::npos ? std::string_view{} : trim(text.substr(cut + 2));
  // The bytes in flight are dropped and not moved to finished_bytes, so copied_bytes() can go down
  // after a failure.
  if (const auto it = report.progress.find(key); it != report.progress.end()) report.progress.erase(it);
  if (const auto clip = clip_of_key(report, key)) report.failed_clips.insert(*clip);
  if (reason.empty()) return;
  if (!report.first_failure) report.first_failure = std::string(reason);
  // The set merges repeated reasons and sorts them by text, which is why the first one is kept
  // apart.
  report.failure_reasons.emplace(reason);
}

// Two kinds of line share this word: the totals, which begin with "clips=", and one line for a
// single clip, which begins with the clip itself.
void record_plan(MigrateReport& report, std::string_view text) {
  if (text.starts_with("clips=")) {
    report.plan_seen = true;
    report.plan_clips = report_number(text, "clips=").value_or(0);
    report.plan_objects = report_number(text, "objects=").value_or(0);
    report.plan_bytes = report_number(text, "bytes=").value_or(0);
    return;
  }
  auto rest = text;
  const auto clip = next_word(rest);
  if (clip.empty()) return;
  const std::pair<std::uint64_t, std::uint64_t> plan{report_number(text, "objects=").value_or(0),
                                                     report_number(text, "bytes=").value_or(0)};
  if (const auto it = report.clip_plans.find(clip); it != report.clip_plans.end()) {
    it->second = plan;
  } else {
    report.clip_plans.emplace(std::string(clip), plan);
    // planned_clip() sizes its window by this once there are more than 8 clips; were it too small,
    // the longer ones would not be found.
    report.longest_clip = std::max(report.longest_clip, clip.size());
  }
}

void record_stopped(MigrateReport& report, std::string_view text) {
  MigrateStopped stopped;
  auto rest = text;
  for (auto w = next_word(rest); !w.empty(); w = next_word(rest)) {
    if (w.starts_with("reason=")) {
      // 7 is the length of "reason=". The reason is one word: "reason=asked twice" gives "asked".
      stopped.reason = std::string(w.substr(7));
      break;
    }
  }
  stopped.remaining = report_number(text, "remaining=").value_or(0);
  report.outcome = std::move(stopped);
}

void parse_valid_line(MigrateReport& report, std::string_view line) {
  const auto t = trim(line);
  // 5 is the length of the shortest words matched below, "plan " and "skip ", so nothing shorter
  // could match.
  if (!t.starts_with(PREFIX) || t.size() < PREFIX.size() + 5) return;
  const auto r = t.substr(PREFIX.size());
  const auto after = [&](std::string_view word) { return r.substr(word.size()); };
  if (r.starts_with("plan ")) {
    record_plan(report, after("plan "));
  } else if (r.starts_with("progress ")) {
    record_progress(report, after("progress "));
  } else if (r.starts_with("copied ")) {
    record_copied_or_skipped(report, after("copied "), true);
  } else if (r.starts_with("skip ")) {
    record_copied_or_skipped(report, after("skip "), false);
  } else if (r.starts_with("FAILED ")) {
    record_failed(report, after("FAILED "));
  } else if (r.starts_with("done ")) {
    const auto text = after("done ");
    // A later outcome line replaces an earlier one, and a number that is absent reads as 0.
    report.outcome = MigrateDone{report_number(text, "copied=").value_or(0),
                                 report_number(text, "skipped=").value_or(0),
                                 report_number(text, "failed=").value_or(0)};
  } else if (r.starts_with("stopped ")) {
    record_stopped(report, after("stopped "));
  } else if (r.starts_with("--dry-run:")) {
    report.outcome = MigrateDryRun{};
  }
}

// One manifest line: exactly three tab-separated fields, a key and a size.
std::optional<ManifestEntry> manifest_entry(std::string_view line) {
  if (line.size() > MIGRATE_LINE_MAX) return std::nullopt;
  const auto tab1 = line.find('\t');
  if (tab1 == std::string_view::npos || tab1 == 0) return std::nullopt;
  const auto tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos) return std::nullopt;
  // For "a/b", a tab, "120", a tab and "x", the tabs are at 3 and 7, so 7 - 3 - 1 = 3 bytes are
  // read as the size. The third field must be there but its content is not looked at.
  const auto size = parse_u64(line.substr(tab1 + 1, tab2 - tab1 - 1));
  if (!size) return std::nullopt;
  return ManifestEntry{std::string(line.substr(0, tab1)), *size};
}

// Runs before the length check in manifest_entry(), so a line of exactly the cap still counts when
// "\r" follows it.
std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string> migrate_args(const std::string& state_dir, std::string_view destination, bool dry_run) {
  std::vector<std::string> args{"admin",
                                "storage",
                                "migrate",
                                "--to",
                                std::string(destination),
                                "--manifest",
                                decode_lossy(join_path(state_dir, std::string(MOVE_MANIFEST_FILE))),
                                "--stop-file",
                                decode_lossy(join_path(state_dir, std::string(MOVE_STOP_FILE)))};
  if (dry_run) args.emplace_back("--dry-run");
  return args;
}

void parse_migrate_line(MigrateReport& report, std::string_view line) {
  // The cap is on the raw bytes, ahead of decoding, which can make the text longer.
  if (line.size() > MIGRATE_LINE_MAX) return;
  if (is_ascii(line) || is_valid_utf8(line)) return parse_valid_line(report, line);
  // The decoded text lives only until this call returns, so the recorders must copy whatever they
  // keep.
  parse_valid_line(report, decode_lossy(line));
}

std::optional<std::string> clip_of_key(const MigrateReport& report, std::string_view key) {
  if (const auto* planned = planned_clip(report, key)) return *planned;
  // With no planned match, the last "clips/" decides, and it must begin a path part:
  // "x/clips/a1/f" gives "a1", while "myclips/a1/f" gives none.
  const auto at = key.rfind(CLIPS);
  if (at == std::string_view::npos || (at != 0 && key[at - 1] != '/')) return std::nullopt;
  const auto rest = key.substr(at + CLIPS.size());
  const auto slash = rest.find('/');
  // There must be a name before the slash and something after it, so "clips//f" and "clips/a1/"
  // give none.
  if (slash == 0 || slash == std::string_view::npos || slash + 1 >= rest.size()) return std::nullopt;
  const auto id = rest.substr(0, slash);
  const bool alnum = std::ranges::all_of(
      id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  if (!alnum) return std::nullopt;
  return std::string(id);
}

std::uint64_t copied_bytes(const MigrateReport& report) {
  std::uint64_t sum = report.finished_bytes;
  for (const auto& [key, bytes] : report.progress) sum = saturating_add(sum, bytes);
  return sum;
}

MigrateFailure migrate_failure_kind(std::int32_t code, std::string_view stderr_text) {
  using Kind = MigrateFailure::Kind;
  // Code 3 is let through like 0, whatever stderr holds.
  if (code == 0 || code == 3) return {Kind::NotFailed, {}};
  if (stderr_text.find("flag provided but not defined") != std::string_view::npos ||
      stderr_text.find("is the store this instance already uses") != std::string_view::npos) {
    return {Kind::Unsupported, {}};
  }
  if (stderr_text.find("opening the destination (fs)") != std::string_view::npos) return {Kind::DestinationRefused, {}};
  for (const auto line : split_lines(stderr_text)) {
    if (const auto t = trim(line); !t.empty()) return {Kind::Other, std::string(t)};
  }
  return {Kind::Other, {}};
}

// Borrows the text it was built on, which has to outlive the reader; the entries it returns own
// their keys.
std::optional<ManifestEntry> ManifestReader::next() {
  while (!rest_.empty()) {
    const auto nl = rest_.find('\n');
    const auto line = without_cr(rest_.substr(0, nl));
    // Moves on before the line is judged, so an unusable line is not met again. Without a newline
    // the whole rest was the line.
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if (auto entry = manifest_entry(line)) return entry;
  }
  return std::nullopt;
}

std::vector<ManifestEntry> read_move_manifest(std::string_view text) {
  std::vector<ManifestEntry> out;
  ManifestReader reader(text);
  while (auto entry = reader.next()) out.push_back(std::move(*entry));
  return out;
}

// A key listed with 10 and later with 30 counts as 30, not 40.
void ManifestTally::take(std::string_view line) {
  auto entry = manifest_entry(without_cr(line));
  if (!entry) return;
  if (const auto it = sizes_.find(entry->key); it != sizes_.end()) {
    it->second = entry->size;
  } else {
    sizes_.emplace(std::move(entry->key), entry->size);
  }
}

// Pieces may be cut anywhere: partial_ carries an unfinished line to the next call, so a size
// split as "1" and "2" is still read as 12.
void ManifestTally::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto piece = bytes.substr(0, nl);
    // One byte more than the cap may be the "\r" before the newline.
    if (!cut_ && partial_.size() + piece.size() > MIGRATE_LINE_MAX + 1) {
      // Emptying partial_ here bounds the memory a line without an end can take.
      cut_ = true;
      partial_.clear();
    }
    // cut_ outlives this return, so the rest of an overlong line is skipped in later pieces until
    // its newline comes.
    if (nl == std::string_view::npos) {
      if (!cut_) partial_.append(piece);
      return;
    }
    if (cut_) {
      cut_ = false;
    } else if (partial_.empty()) {
      // A line that lies whole in this piece is taken in place, without a copy.
      take(piece);
    } else {
      partial_.append(piece);
      take(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

// Has to follow the last feed(), or a final line without a newline is left out of the total.
void ManifestTally::finish() {
  if (!cut_ && !partial_.empty()) take(partial_);
  partial_.clear();
  cut_ = false;
}

std::uint64_t ManifestTally::total() const {
  std::uint64_t sum = 0;
  for (const auto& [key, size] : sizes_) sum = saturating_add(sum, size);
  return sum;
}

std::uint64_t manifest_bytes(std::string_view text) {
  ManifestTally tally;
  tally.feed(text);
  tally.finish();
  return tally.total();
}

std::uint64_t manifest_bytes_in(const std::string& state_dir) {
  const auto path = join_path(state_dir, std::string(MOVE_MANIFEST_FILE));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  ManifestTally tally;
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal broke in before any byte was read, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;  // unreadable counts as empty
    if (n == 0) break;
    tally.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  tally.finish();
  return tally.total();
}

// A missing file is as good as a removed one here.
void remove_file_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace tovlane
