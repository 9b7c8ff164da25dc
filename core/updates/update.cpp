/*
 * Decides what the self-update does next and keeps the record that those decisions rest on.
 * decide_update reads UpdateState and answers with a check, a download, an install or nothing;
 * apply_check, apply_download and record_failure write the outcomes back, and the times they set
 * hold off the next attempt. wants_probe tells beforehand whether a quiet-moment verdict is needed
 * for that turn. Two small files in the state folder carry the result over a restart: write_marker
 * goes before the swap, take_marker judges and deletes the marker at start-up, and the brake names
 * a version that must not install again without being asked.
 */
#include "updates/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/platform_words.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace tovlane {
namespace {

// A `then` later than `now` gives age 0 instead of wrapping to a huge number.
std::uint64_t age_of(std::uint64_t now, std::uint64_t then) { return now < then ? 0 : now - then; }

bool probe_is_stale(const UpdateState& s, std::uint64_t now) {
  // With no probe yet the answer is stale. An age of 179,999 ms is still fresh, 180,000 is stale.
  return !s.probe || age_of(now, s.probe_at) > QUIET_REPROBE_MS - 1;
}

std::string with_version(std::string_view v, std::string_view rest) { return std::string(v) + std::string(rest); }

}  // namespace

// ---- Version texts ----

bool is_version(std::string_view t) {
  if (t.empty() || t.size() > 32) return false;
  // True once the current group has a digit. A dot needs it and resets it, so ".1" and "1..2" fail
  // in the loop, and "1." fails at the final return.
  bool group_open = false;
  for (const char c : t) {
    if (c == '.') {
      if (!group_open) return false;
      group_open = false;
    } else if (c >= '0' && c <= '9') {
      group_open = true;
    } else {
      return false;
    }
  }
  return group_open;
}

// Cuts the text at its dots and reads each piece as a number, so "v1.10" gives {1, 10}. One bad
// group rejects the whole text. A result holds at least one group, which is_newer_version relies
// on when it reads index 0.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view t) {
  t = trim(t);
  if (t.starts_with('v')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::vector<std::uint64_t> groups;
  for (;;) {
    const auto dot = t.find('.');
    std::string_view piece = t.substr(0, dot);
    // from_chars accepts no plus sign, so it is dropped by hand first.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first non-digit without an error, so the end must be compared too:
    // "1-beta" would otherwise pass as 1. A group too large for 64 bits fails through ec.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    groups.push_back(value);
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return groups;
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
  const auto c = parse_version(current);
  const auto n = parse_version(candidate);
  if (!c || !n) return false;
  // From 1.4, the candidate 2024.1 is refused although 2024 is larger. Between two date-numbered
  // builds the ordinary comparison below applies.
  if ((*c)[0] <= 999 && (*n)[0] > 999) return false;
  const std::size_t len = std::max(c->size(), n->size());
  for (std::size_t i = 0; i < len; ++i) {
    // Missing groups count as 0, so 1.2 and 1.2.0 are equal and neither is newer. Groups compare
    // as numbers, which makes 1.10 newer than 1.9.
    const std::uint64_t a = i < c->size() ? (*c)[i] : 0;
    const std::uint64_t b = i < n->size() ? (*n)[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

// ---- The update record ----

std::optional<std::string> UpdateState::stage_version() const {
  if (stage == UpdateStage::Ready || stage == UpdateStage::Applying) return stage_text;
  return std::nullopt;
}

void UpdateState::record_failure(std::uint64_t now, std::string_view text) {
  // In Ready or Applying, stage_text holds the version and must survive for another attempt, so
  // the reason goes into the note. In the other stages the reason becomes the stage text itself.
  if (stage_version()) {
    note = "the last attempt did not work: " + std::string(text);
    stage = UpdateStage::Ready;
  } else {
    stage = UpdateStage::Failed;
    stage_text = std::string(text);
  }
  install_not_before = saturating_add(now, retry_ms);
}

// These conditions mirror the order of the Ready branch in decide_update: a due check, a missing
// installer, a wait, an asked install and the brake each come before an automatic install. A
// change to one needs the same change in the other. An unset brake compares unequal to any version
// and so blocks nothing.
bool should_auto_install(const UpdateState& s, std::uint64_t now, bool enabled, bool apply_automatically) {
  return enabled && s.stage == UpdateStage::Ready && now < s.next_check_at && s.installer_in_hand &&
         now >= s.install_not_before && !s.install_asked && s.brake != s.stage_text && apply_automatically;
}

bool wants_probe(const UpdateState& s, std::uint64_t now, bool enabled, bool apply_automatically) {
  // The second case keeps the probe fresh for an installer in hand even when automatic installs
  // are off or held back.
  return should_auto_install(s, now, enabled, apply_automatically) ||
         (s.stage == UpdateStage::Ready && s.installer_in_hand && probe_is_stale(s, now));
}

UpdateDecision decide_update(UpdateState& s, std::uint64_t now, bool enabled, bool apply_automatically,
                             const std::optional<Busy>& verdict) {
  using K = UpdateDecision::Kind;
  // An automatic install is possible but no verdict was taken, so the turn ends with the record
  // untouched. wants_probe is true for this same state, and a later call with a verdict can
  // proceed.
  if (!verdict && should_auto_install(s, now, enabled, apply_automatically)) return {};

  if (!enabled) {
    s.nothing_found = false;
    s.checking = false;
    // An install under way is left to finish or fail on its own: resetting
    // it here would leave the server stopped and the install never reported.
    if (s.stage == UpdateStage::Applying) return {};
    if (s.stage != UpdateStage::Quiet || s.note || s.install_asked) {
      s.stage = UpdateStage::Quiet;
      s.stage_text.clear();
      s.note.reset();
      s.installer_in_hand = false;
      s.install_asked = false;
      // Makes a check due on the first step after updates are enabled again.
      s.next_check_at = 0;
    }
    return {};
  }

  UpdateDecision decision;
  switch (s.stage) {
    case UpdateStage::Applying:
      break;
    case UpdateStage::Quiet:
    case UpdateStage::Failed:
      if (now >= s.next_check_at) {
        // Moved on before the check has answered, so following steps don't ask for it again.
        // apply_check later sets the time anew from the outcome.
        s.next_check_at = saturating_add(now, s.check_period_ms);
        decision.kind = K::Check;
      }
      break;
    case UpdateStage::Ready: {
      const std::string v = s.stage_text;
      // A due check goes ahead of download and install, so a newer version can replace this one
      // first. The next turn then finds the check no longer due and carries on.
      if (now >= s.next_check_at) {
        s.next_check_at = saturating_add(now, s.check_period_ms);
        decision.kind = K::Check;
      } else if (!s.installer_in_hand) {
        if (now >= s.download_retry_at) {
          s.download_retry_at = saturating_add(now, s.retry_ms);
          // update_progress_text compares the note with this exact text, so both places must
          // change together.
          s.note = "Downloading…";
          decision = {K::Download, v};
        }
      } else if (now < s.install_not_before) {
        // waiting
      } else if (s.install_asked) {
        s.install_asked = false;
        s.note.reset();
        s.auto_install = false;
        decision = {K::Install, v};
      } else if (s.brake == v) {
        // never again without asking
      } else if (apply_automatically) {
        // The early return at the top guarantees that a verdict is present by the time this branch
        // is reached.
        const Busy taken = verdict.value_or(Busy::unknown(""));
        s.probe = taken;
        s.probe_at = now;
        if (taken.kind == Busy::Kind::Quiet) {
          s.note.reset();
          s.auto_install = true;
          decision = {K::Install, v};
        } else {
          s.note = "waiting for a quiet moment (" + taken.text() + ")";
          // Puts off the next automatic try by retry_ms, 600,000 ms by default. Until then
          // should_auto_install is false, and wants_probe asks for a verdict just when the probe
          // is stale.
          s.install_not_before = saturating_add(now, s.retry_ms);
        }
      } else {
        s.note = "waiting for you to install it";
      }
      break;
    }
  }

  // Keeps a verdict taken merely to refresh the probe. After the automatic branch above, probe_at
  // equals now, so nothing is stored twice.
  if (s.stage == UpdateStage::Ready && s.installer_in_hand && verdict && probe_is_stale(s, now)) {
    s.probe = *verdict;
    s.probe_at = now;
  }
  return decision;
}

std::vector<std::string> apply_check(UpdateState& s, std::uint64_t now,
                                     const std::expected<CheckAnswer, std::string>& outcome) {
  std::vector<std::string> lines;
  if (!outcome) {
    std::string t = outcome.error();
    // Matched on the wording of the error; if that wording changes at its source, the raw text is
    // shown instead.
    if (t.find("fallback platforms") != std::string::npos && t.find("were found") != std::string::npos) {
      t = "nothing for " + std::string(platform_words().this_computer) + " yet";
    }
    // A failed check is tried again after an hour, not after the full check period.
    s.next_check_at = saturating_add(now, CHECK_FAILED_RETRY_MS);
    s.checking = false;
    // A version already Ready is kept when a check fails, so it can still be installed.
    if (s.stage != UpdateStage::Ready) {
      s.stage = UpdateStage::Failed;
      s.stage_text = t;
    }
    lines.push_back("update: the check failed: " + t);
    return lines;
  }
  s.next_check_at = saturating_add(now, s.check_period_ms);
  s.checking = false;
  s.last_checked = now;
  s.nothing_found = !outcome->version;
  if (!outcome->version) {
    s.installer_in_hand = false;
    s.stage = UpdateStage::Quiet;
    s.stage_text.clear();
    s.note.reset();
  } else if (const std::string& v = *outcome->version; !is_newer_version(s.running_version, v)) {
    s.installer_in_hand = false;
    s.stage = UpdateStage::Failed;
    s.stage_text = with_version(v, " refused; nothing was installed");
  } else {
    // Has to run before stage and stage_text are overwritten, because stage_version reads them.
    // The same version found again keeps its installer; a different one drops it and is downloaded
    // afresh.
    if (s.stage_version() != v) s.installer_in_hand = false;
    s.stage = UpdateStage::Ready;
    s.stage_text = v;
    s.install_not_before = now;
    s.download_retry_at = now;
    s.note.reset();
  }
  // Computed after the stage, nothing_found and last_checked are set, since the text depends on
  // all three. It becomes empty when a version was found.
  s.check_text = last_check_text(s, now);
  const std::string progress = update_progress_text(s);
  lines.push_back("update: " + (progress.empty() ? std::string("this is the newest Tovlane") : progress));
  return lines;
}

std::string apply_download(UpdateState& s, std::uint64_t now, const std::expected<std::string, std::string>& outcome) {
  if (!outcome) {
    s.installer_in_hand = false;
    s.note = "the download did not work: " + outcome.error();
    // The stage stays Ready, so decide_update asks for the download again once this time has come.
    s.download_retry_at = saturating_add(now, s.retry_ms);
    return "update: the download did not work: " + outcome.error();
  }
  s.installer_in_hand = true;
  // Clears "Downloading…", which would otherwise show up after "is ready" in the progress line.
  s.note.reset();
  s.install_not_before = now;
  return "update: " + *outcome + " was downloaded and its signature checks out";
}

std::optional<std::string> last_check_text(const UpdateState& state, std::uint64_t now) {
  if (state.stage != UpdateStage::Quiet || !state.nothing_found || !state.last_checked) return std::nullopt;
  const std::uint64_t c = *state.last_checked;
  const std::uint64_t age = age_of(now, c);
  // age_of gives 0 for a check later than now, so the clock order is tested separately and that
  // case reads "checked just now". Otherwise 7,999 ms is "up to date", 8,000 ms is "checked just
  // now" and 90,000 ms is "checked 1 min ago".
  if (now >= c && age <= CHECKED_HOLD_MS - 1) return "up to date";
  if (age < 60'000) return "checked just now";
  if (age <= 3'599'999) return "checked " + std::to_string(age / 60'000) + " min ago";
  if (age <= 86'399'999) return "checked " + std::to_string(age / 3'600'000) + " h ago";
  return "checked " + std::to_string(age / 86'400'000) + " d ago";
}

std::string update_progress_text(const UpdateState& state) {
  const std::string& v = state.stage_text;
  switch (state.stage) {
    case UpdateStage::Quiet:
      return "";
    case UpdateStage::Applying:
      return "installing " + v;
    case UpdateStage::Failed:
      return v;
    case UpdateStage::Ready:
      break;
  }
  if (!state.installer_in_hand) {
    if (!state.note) return "downloading " + v;
    if (*state.note == "Downloading…") return *state.note;
    return v + " — " + *state.note;
  }
  // The brake is looked at before the note, so a braked version shows this text whatever the note
  // says.
  if (state.brake == v) return v + " not installed — no automatic retry";
  if (!state.note) return v + " is ready";
  return v + " is ready — " + *state.note;
}

// ---- The arrival marker and the brake ----

std::string marker_text(bool auto_install, std::string_view from, std::string_view to) {
  // nlohmann's object keeps its keys sorted: "auto", "from", "to".
  return nlohmann::json{{"auto", auto_install}, {"from", from}, {"to", to}}.dump();
}

std::expected<void, std::string> write_marker(const std::string& state_dir, bool auto_install, std::string_view from,
                                              std::string_view to) {
  // The same test as in judge_marker, so a pair accepted here is not rejected there. Two versions
  // of 32 bytes make a marker of at most 96 bytes, well within the 256 allowed on reading.
  if (!is_version(from) || !is_version(to) || !is_newer_version(from, to)) {
    return std::unexpected(std::string("not an update"));
  }
  if (auto made = make_dirs(state_dir); !made) return made;
  const std::string path = join_path(state_dir, std::string(MARKER_FILE));
  // O_NOFOLLOW makes the open fail if the marker's name is a symbolic link, so a link's target is
  // not truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno_text(errno));
  // Flushed: the swap that follows must never be on disk without it.
  if (!write_fully(fd.get(), marker_text(auto_install, from, to)) || ::fsync(fd.get()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

MarkerOutcome judge_marker(std::string_view bytes, std::string_view running) {
  using M = MarkerOutcome;
  if (bytes.size() > MARKER_MAX_BYTES) return {M::Text{"too large"}};
  // With exceptions turned off, malformed text yields a discarded value. That is not an object, so
  // each field lookup returns null and the result is "not a marker".
  const auto doc = nlohmann::json::parse(bytes, nullptr, false);
  const auto field = [&](const char* key) -> const nlohmann::json* {
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const auto* from = field("from");
  const auto* to = field("to");
  const auto* automatic = field("auto");
  if (!from || !to || !automatic || !from->is_string() || !to->is_string() || !automatic->is_boolean()) {
    return {M::Text{"not a marker"}};
  }
  const auto& f = from->get_ref<const std::string&>();
  const auto& t = to->get_ref<const std::string&>();
  if (!is_version(f) || !is_version(t) || !is_newer_version(f, t)) return {M::Text{"not an update"}};
  // For a marker from 1.4 to 1.5, running 1.5 means it arrived and running 1.4 means it was not
  // installed. The texts are compared exactly, so a running "1.5.0" counts as another build.
  if (running == t) return {M::Arrived{f, t}};
  if (running == f) return {M::NotInstalled{f, t, automatic->get<bool>()}};
  return {M::Text{"names another build"}};
}

MarkerOutcome take_marker(const std::string& state_dir, std::string_view running) {
  const std::string path = join_path(state_dir, std::string(MARKER_FILE));
  const auto bytes = read_regular_file(path, MARKER_MAX_BYTES);
  // The default outcome holds None, the variant's first alternative, and marker_log_lines gives no
  // lines for it.
  if (!bytes && bytes.error().kind == ReadFailure::Kind::Missing) return {};
  MarkerOutcome outcome;
  if (bytes) {
    outcome = judge_marker(*bytes, running);
  } else if (bytes.error().kind == ReadFailure::Kind::TooLarge) {
    outcome = {MarkerOutcome::Text{"too large"}};
  } else {
    outcome = {MarkerOutcome::Text{bytes.error().text}};
  }
  // Runs for unreadable and oversized markers as well, so an old marker isn't judged again at the
  // next start.
  remove_state_file(state_dir, MARKER_FILE);
  return outcome;
}

std::vector<std::string> marker_log_lines(const MarkerOutcome& outcome) {
  using M = MarkerOutcome;
  if (const auto* a = std::get_if<M::Arrived>(&outcome.value)) return {"update: " + a->to + " replaced " + a->from};
  if (const auto* n = std::get_if<M::NotInstalled>(&outcome.value)) {
    return {"update: " + n->to + " was not installed; this is still " + n->from,
            "update: no automatic retry for " + n->to};
  }
  if (const auto* t = std::get_if<M::Text>(&outcome.value)) return {"update: a leftover marker was removed: " + t->reason};
  return {};
}

std::optional<std::string> read_brake(const std::string& state_dir, std::string_view running) {
  const std::string path = join_path(state_dir, std::string(BRAKE_FILE));
  const auto bytes = read_regular_file(path, BRAKE_MAX_BYTES);
  if (!bytes && bytes.error().kind == ReadFailure::Kind::Missing) return std::nullopt;
  if (bytes) {
    const std::string_view text = trim(*bytes);
    // A brake matters while its version is still ahead: with 1.5 in the file, running 1.4 keeps
    // it, while running 1.5 falls through to the removal below, as do bad text and read errors.
    if (is_version(text) && is_newer_version(running, text)) return std::string(text);
  }
  remove_state_file(state_dir, BRAKE_FILE);
  return std::nullopt;
}

std::expected<void, std::string> write_brake(const std::string& state_dir, std::string_view version,
                                             UpdateState& record) {
  // Set before anything can fail, so the brake holds for this run even when storing it does not
  // work.
  record.brake = std::string(version);
  if (!is_version(version)) return std::unexpected(std::string("not a version"));
  if (auto made = make_dirs(state_dir); !made) return made;
  const std::string path = join_path(state_dir, std::string(BRAKE_FILE));
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno_text(errno));
  if (auto written = commit_temporary(std::move(fd), tmp, path, version); !written) {
    return std::unexpected(errno_text(written.error()));
  }
  return {};
}

void remove_state_file(const std::string& state_dir, std::string_view name) {
  (void)::unlink(join_path(state_dir, std::string(name)).c_str());
}

}  // namespace tovlane
