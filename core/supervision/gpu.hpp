// The encoder probe: asks the ffmpeg beside the executable for its encoders,
// looks for the NVIDIA driver libraries, and gives the verdict (GpuState) and
// the hardware facts the server's transcoding settings are built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform_words.hpp"

namespace tovlane {

struct GpuState {
  std::uint8_t value = 0;  // 0 none, 1 encoder without driver, 2 driver without encoder, 3 both
  std::string text() const;  // the settings page's and the log's line
  bool operator==(const GpuState&) const = default;
};

// What the encoder probe found: hwaccel "cuda" when usable, the processor count.
struct HardwareInfo {
  std::optional<std::string> hwaccel;
  std::uint64_t cores = 2;
  bool operator==(const HardwareInfo&) const = default;
};

struct EncoderProbe {
  GpuState gpu;
  HardwareInfo hardware;
};

// How long the probe waits for ffmpeg before its process group is killed.
inline constexpr std::chrono::seconds ENCODER_PROBE_LIMIT{30};

// Where the NVIDIA driver's libraries are looked for. On Linux they are
// libcuda.so.1, then libnvidia-encode.so.1, as the dynamic loader finds them
// by name, or in the folder named here (empty: the loader's own search). On
// Windows (and the Mac, where the folder never exists) they are nvcuda.dll,
// then nvEncodeAPI64.dll, in %SystemRoot%\System32 (C:\Windows\System32 when
// SystemRoot is not set); the folder is not used.
struct DriverLookup {
  Os os = THIS_OS;
  std::string folder;
};

// Whether both libraries are there; the second is not looked for when the
// first is missing. A library is only found: the loader opens it and closes
// it again at once, so nothing of the driver stays in this process.
bool driver_libraries_present(const DriverLookup& lookup = {});

// Runs exe_dir/"ffmpeg" -hide_banner -encoders -loglevel error once. A missing,
// failing or hanging ffmpeg counts as an empty encoder list.
EncoderProbe probe_encoder(const std::string& exe_dir,
                           std::chrono::milliseconds limit = ENCODER_PROBE_LIMIT,
                           const DriverLookup& drivers = {});

// True when some line's first word begins with "V" (a video encoder) and its
// second word is exactly "h264_nvenc".
bool lists_nvenc(std::string_view encoders);

}  // namespace tovlane
