// The small update window's phase (`Splash`): what it says while the app
// replaces itself and right after the new build starts, the address
// fragment the page paints from, and how each phase advances or closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "supervision/status.hpp"
#include "updates/update.hpp"

namespace tovlane {

inline constexpr std::uint64_t STARTING_HOLD_MS = 30'000;
inline constexpr std::uint64_t DONE_HOLD_MS = 2'000;
inline constexpr std::uint64_t FAILED_HOLD_MS = 8'000;

// The wall clock in milliseconds since 1970; 0 when the clock is before 1970.
std::uint64_t now_ms();

struct Splash {
  enum class Phase : std::uint8_t { Installing, Starting, Done, Failed };
  Phase phase = Phase::Installing;
  std::string version;  // the new version (Failed: the one not installed)
  std::string current;  // Failed: the version still running
  std::uint64_t at = 0;  // wall-clock ms when the phase was set
  bool dismissed = false;  // the owner closed the window

  static Splash installing(std::string v, std::uint64_t t) { return {Phase::Installing, std::move(v), {}, t, false}; }
  static Splash starting(std::string v, std::uint64_t t) { return {Phase::Starting, std::move(v), {}, t, false}; }
  static Splash failed(std::string current, std::string v, std::uint64_t t) {
    return {Phase::Failed, std::move(v), std::move(current), t, false};
  }

  // "installing", "starting", "done", "failed".
  std::string_view word() const;
  // The window's one line of text.
  std::string line() const;
  // "s=" + word + "&l=" + the line percent-encoded.
  std::string fragment() const;
  bool operator==(const Splash&) const = default;
};

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// What the update-window step asks of the window after changing the splash.
enum class SplashAction : std::uint8_t { Nothing, Show, Close };

// One update-window step over the App's splash (under the App lock):
// `closed` is the taken window-closed flag, `status` the status code now.
SplashAction splash_step(std::optional<Splash>& splash, bool closed, StatusCode status, UpdateStage stage,
                         std::uint64_t now);

}  // namespace tovlane
