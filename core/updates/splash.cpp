/*
 * Moves the update window through its phases and builds the text it shows. splash_step is where
 * the record changes: Installing closes once the update stage is no longer Applying, Starting is
 * replaced by Done, and Done and Failed close when their hold time is up. The fragment joins word
 * and line, with line passed through percent_encode.
 */
#include "updates/splash.hpp"

#include <chrono>

namespace tovlane {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view Splash::word() const {
  switch (phase) {
    case Phase::Installing: return "installing";
    case Phase::Starting: return "starting";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
  }
  return "";
}

std::string Splash::line() const {
  switch (phase) {
    case Phase::Installing: return "Updating to " + version + " · restarting";
    case Phase::Starting: return "Starting " + version;
    case Phase::Done: return "Updated to " + version;
    case Phase::Failed: return version + " not installed · still " + current;
  }
  return "";
}

std::string Splash::fragment() const { return "s=" + std::string(word()) + "&l=" + percent_encode(line()); }

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the cast, a byte above 0x7F could be negative where char is signed, and the shift
    // below would index outside HEX. A space, 0x20, becomes "%20".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

SplashAction splash_step(std::optional<Splash>& splash, bool closed, StatusCode status, UpdateStage stage,
                         std::uint64_t now) {
  if (!splash) return SplashAction::Nothing;
  if (closed) splash->dismissed = true;
  // A wall clock set back counts as no time passed; plain subtraction would wrap and end the phase
  // at once.
  const std::uint64_t elapsed = now < splash->at ? 0 : now - splash->at;
  bool close = false;
  switch (splash->phase) {
    case Splash::Phase::Installing:
      close = stage != UpdateStage::Applying;
      break;
    case Splash::Phase::Starting:
      // A status other than Offline ends Starting immediately; while Offline lasts, the phase
      // gives up after 30,000 ms.
      if (status != StatusCode::Offline || elapsed >= STARTING_HOLD_MS) {
        // Read before the record is replaced, so a window the owner closed stays closed during
        // Done.
        const bool dismissed = splash->dismissed;
        splash = Splash{Splash::Phase::Done, splash->version, {}, now, dismissed};
        return dismissed ? SplashAction::Nothing : SplashAction::Show;
      }
      break;
    case Splash::Phase::Done:
      close = elapsed > DONE_HOLD_MS - 1;
      break;
    case Splash::Phase::Failed:
      close = elapsed >= FAILED_HOLD_MS;
      break;
  }
  if (!close) return SplashAction::Nothing;
  splash.reset();
  return SplashAction::Close;
}

}  // namespace tovlane
