// The self-update's record and rules, free of any window or network: the
// update record `UpdateState` and its stages, the version-text rules, when an
// update may install without asking, the decision of one update step, the
// outcomes of a check and of a download, and the two small files that carry
// an install's outcome across the restart (the arrival marker
// "update-arrival.json" and the brake "update-brake" in the state folder).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/busy.hpp"

namespace tovlane {

inline constexpr std::uint64_t CHECK_PERIOD_MS = 86'400'000;
inline constexpr std::uint64_t UPDATE_RETRY_MS = 600'000;
inline constexpr std::uint64_t CHECK_FAILED_RETRY_MS = 3'600'000;
inline constexpr std::uint64_t CHECK_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t QUIET_REPROBE_MS = 180'000;
inline constexpr std::uint64_t CHECKED_HOLD_MS = 8'000;

inline constexpr std::string_view MARKER_FILE = "update-arrival.json";
inline constexpr std::string_view BRAKE_FILE = "update-brake";
inline constexpr std::size_t MARKER_MAX_BYTES = 256;
inline constexpr std::size_t BRAKE_MAX_BYTES = 64;

// ---- Version texts ----

// 1 to 32 bytes of ASCII digit groups separated by single dots.
bool is_version(std::string_view text);
// Trimmed, one leading "v" dropped, each group a u64 (one "+" allowed); none otherwise.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Whether the candidate is newer; a date-numbered build (first group above
// 999) never counts as newer than one numbered the ordinary way.
bool is_newer_version(std::string_view current, std::string_view candidate);

// ---- The update record ----

enum class UpdateStage : std::uint8_t { Quiet, Ready, Applying, Failed };

// Every time is milliseconds since the App's `started` instant.
struct UpdateState {
  std::string running_version;
  std::optional<std::uint64_t> last_checked;
  UpdateStage stage = UpdateStage::Quiet;
  std::string stage_text;  // Ready/Applying: the version; Failed: the text
  std::optional<std::string> note;
  std::optional<std::string> brake;
  std::optional<std::string> check_text;
  std::optional<Busy> probe;  // the last quiet-moment verdict
  std::uint64_t probe_at = 0;
  std::uint64_t next_check_at = 0;
  std::uint64_t install_not_before = 0;
  std::uint64_t download_retry_at = 0;
  std::uint64_t check_period_ms = CHECK_PERIOD_MS;
  std::uint64_t retry_ms = UPDATE_RETRY_MS;
  bool installer_in_hand = false;
  bool install_asked = false;
  bool auto_install = false;  // the install under way was started without asking
  bool nothing_found = false;
  bool checking = false;

  // The version of a Ready or Applying stage.
  std::optional<std::string> stage_version() const;
  // A failed install or refused installer: back to Ready with a note, or Failed.
  void record_failure(std::uint64_t now, std::string_view text);
};

// Whether the installer in hand may install without asking now.
bool should_auto_install(const UpdateState& state, std::uint64_t now, bool enabled, bool apply_automatically);

// What one update step decided to do.
struct UpdateDecision {
  enum class Kind : std::uint8_t { Nothing, Check, Download, Install };
  Kind kind = Kind::Nothing;
  std::string version;  // Download and Install
  bool operator==(const UpdateDecision&) const = default;
};

// The deciding part of the update step (the record under the App lock):
// `verdict` is this turn's quiet-moment verdict, when one was taken.
UpdateDecision decide_update(UpdateState& state, std::uint64_t now, bool enabled, bool apply_automatically,
                             const std::optional<Busy>& verdict);

// Whether this turn needs a quiet-moment verdict before deciding.
bool wants_probe(const UpdateState& state, std::uint64_t now, bool enabled, bool apply_automatically);

// What a check of the update server answered.
struct CheckAnswer {
  std::optional<std::string> version;  // none: nothing is published
};
// Applies a check's outcome; the log lines to write, in order.
std::vector<std::string> apply_check(UpdateState& state, std::uint64_t now,
                                     const std::expected<CheckAnswer, std::string>& outcome);

// Applies a download's outcome (the version, or why it failed); the log line.
std::string apply_download(UpdateState& state, std::uint64_t now, const std::expected<std::string, std::string>& outcome);

// The settings window's update line and the last-check text.
std::string update_progress_text(const UpdateState& state);
std::optional<std::string> last_check_text(const UpdateState& state, std::uint64_t now);

// ---- The arrival marker and the brake ----

struct MarkerOutcome {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Arrived {
    std::string from, to;
    bool operator==(const Arrived&) const = default;
  };
  struct NotInstalled {
    std::string from, to;
    bool auto_install = false;
    bool operator==(const NotInstalled&) const = default;
  };
  struct Text {
    std::string reason;
    bool operator==(const Text&) const = default;
  };
  std::variant<None, Arrived, NotInstalled, Text> value;
  bool operator==(const MarkerOutcome&) const = default;
};

// The marker's bytes: {"auto":..,"from":..,"to":..}, compact, no line break.
std::string marker_text(bool auto_install, std::string_view from, std::string_view to);
// Writes the marker (creating the state folder) when both are versions and
// `to` is newer; otherwise "not an update".
std::expected<void, std::string> write_marker(const std::string& state_dir, bool auto_install, std::string_view from,
                                              std::string_view to);
// Judges a marker's bytes against the running version.
MarkerOutcome judge_marker(std::string_view bytes, std::string_view running);
// Reads, judges and removes the marker (start-up).
MarkerOutcome take_marker(const std::string& state_dir, std::string_view running);
// The log lines of an outcome.
std::vector<std::string> marker_log_lines(const MarkerOutcome& outcome);

// The brake that counts at start-up: a version newer than the running one,
// at most 64 bytes; any other brake file is removed.
std::optional<std::string> read_brake(const std::string& state_dir, std::string_view running);
// Sets the record's brake, then stores it (through "update-brake.tmp").
std::expected<void, std::string> write_brake(const std::string& state_dir, std::string_view version,
                                             UpdateState& record);
// Removes a file of the state folder, ignoring errors.
void remove_state_file(const std::string& state_dir, std::string_view name);

}  // namespace tovlane
