// What the supervisor asks of the machine: taken ports and their holders,
// whether it is online, the clocks, the menu-bar appearance, and which
// sidecar files are missing beside the executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovlane {

inline constexpr std::uint16_t PASS_VERIFY_PORT = 8081;
inline constexpr std::uint16_t PASS_PROXY_PORT = 8082;

// The sidecar names, in order.
inline constexpr const char* SIDECAR_NAMES[] = {"tovlane-server", "tovlane-pass-edge", "cloudflared", "ffmpeg",
                                                "ffprobe"};

struct PortHolder {
  std::optional<std::string> holder;  // the listening program's file name
  std::uint16_t port = 0;
  bool operator==(const PortHolder&) const = default;
  // "8082 is in use" or "8082 is in use by <name>".
  std::string text() const;
};

class Probe {
 public:
  virtual ~Probe() = default;
  virtual bool port_is_free(std::uint16_t port) = 0;
  virtual std::optional<std::string> port_holder_name(std::uint16_t port) = 0;
  virtual std::optional<std::pair<std::uint32_t, std::string>> port_holder(std::uint16_t port) = 0;
  virtual bool online() = 0;
  virtual std::vector<PortHolder> held_pass_ports() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() = 0;     // monotonic, stops while the machine sleeps
  virtual std::uint64_t unix_secs() = 0;  // wall clock
};

class Theme {
 public:
  virtual ~Theme() = default;
  virtual std::optional<bool> light() = 0;
  virtual bool dark() = 0;
};

// The appearance byte the main thread pushes (0 unknown, 1 light, 2 dark).
using ThemeCell = std::shared_ptr<std::atomic<std::uint8_t>>;

class PushedTheme : public Theme {
 public:
  explicit PushedTheme(ThemeCell cell) : cell_(std::move(cell)) {}
  std::optional<bool> light() override;
  bool dark() override;

 private:
  ThemeCell cell_;
};

// The sidecar names (in order) that are not regular files in the folder.
std::vector<std::string> missing_sidecars(const std::string& folder);

}  // namespace tovlane
