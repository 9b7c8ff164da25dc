#include "supervision/gpu.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "supervision/run_once.hpp"

namespace tovlane {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two white-space-separated words of a line.
std::pair<std::string_view, std::string_view> two_words(std::string_view line) {
  std::string_view words[2];
  // Each turn cuts its word and all before it off the line, so the second turn begins after the
  // first word. " V....D h264_nvenc NVIDIA" gives "V....D" and "h264_nvenc"; a blank line gives
  // two empty words.
  for (auto& word : words) {
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    word = line.substr(i, j - i);
    line.remove_prefix(j);
  }
  return {words[0], words[1]};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The loader's own answer, so that everything it weighs counts (its path
// variable, its cache and configured folders, a library built for another
// machine): it opens the library and it is closed again straight away.
// RTLD_LAZY binds no symbol and RTLD_LOCAL lets none into the process's
// scope, so nothing of the driver is used or stays loaded.
bool loader_finds(const std::string& library) {
  struct Close {
    void operator()(void* handle) const { ::dlclose(handle); }
  };
  const std::unique_ptr<void, Close> handle(::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!handle) (void)::dlerror();  // the reason is not wanted; clear it for whoever asks next
  return handle != nullptr;
}

std::uint64_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the cores this process may run on, which can be fewer than the
  // machine has. If the call fails, the library's count is used, and 2 when that is unknown (0).
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::uint64_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 2;
}

}  // namespace

bool driver_libraries_present(const DriverLookup& lookup) {
  if (lookup.os == Os::Linux) {
    const auto library = [&](const char* name) {
      return lookup.folder.empty() ? std::string(name) : join_path(lookup.folder, name);
    };
    return loader_finds(library("libcuda.so.1")) && loader_finds(library("libnvidia-encode.so.1"));
  }
  const char* root = std::getenv("SystemRoot");
  const std::string folder = root ? join_path(root, "System32") : "C:\\Windows\\System32";
  return exists(join_path(folder, "nvcuda.dll")) && exists(join_path(folder, "nvEncodeAPI64.dll"));
}

std::string GpuState::text() const {
  const std::string processor = std::string(platform_words().this_computer) + "'s processor does the encoding";
  switch (value) {
    case 1:
      return "no NVIDIA driver — " + processor;
    case 2:
      return "this build of ffmpeg has no NVENC — the processor does the encoding";
    case 3:
      return "NVIDIA NVENC — your card does the encoding";
    default:
      return "no NVIDIA card — " + processor;
  }
}

bool lists_nvenc(std::string_view encoders) {
  while (!encoders.empty()) {
    const auto nl = encoders.find('\n');
    const auto line = encoders.substr(0, nl);
    encoders = nl == std::string_view::npos ? std::string_view{} : encoders.substr(nl + 1);
    const auto [flags, name] = two_words(line);
    if (flags.starts_with('V') && name == "h264_nvenc") return true;
  }
  return false;
}

EncoderProbe probe_encoder(const std::string& exe_dir, std::chrono::milliseconds limit, const DriverLookup& drivers) {
  const auto output = run_once(join_path(exe_dir, "ffmpeg"), {"-hide_banner", "-encoders", "-loglevel", "error"}, {},
                               RunLimit{limit});
  const bool found = output && lists_nvenc(output->stdout_text);
  const bool present = driver_libraries_present(drivers);
  EncoderProbe result;
  result.gpu.value = found ? (present ? 3 : 1) : (present ? 2 : 0);
  if (result.gpu.value == 3) result.hardware.hwaccel = "cuda";
  result.hardware.cores = available_cores();
  return result;
}

}  // namespace tovlane
