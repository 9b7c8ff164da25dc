#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "supervision/gpu.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace tovlane::proctest;
using namespace std::chrono_literals;

namespace {

// The driver's libraries as this build looks for them, in a folder of the
// test's own: none there unless the test lays a stand-in down, whatever
// this machine has installed.
struct DriverFolder {
  TempDir dir;
  DriverLookup lookup() const { return {.os = Os::Linux, .folder = dir.path()}; }
  // Copies a library the loader can really open, because on Linux a file that merely has the right
  // name does not count. copy_file throws if the target already exists, so a name can be laid once
  // per folder.
  void lay(const char* name) const { std::filesystem::copy_file(TOVLANE_DRIVER_STUB, dir / name); }
};

}  // namespace

TEST(EncoderProbe, FindsAVideoNvencEncoderInFfmpegsList) {
  const DriverFolder drivers;
  TempDir dir;
  struct Case {
    const char* listing;
    std::uint8_t state;
  };
  // A line counts when its flags start with V and its second word is exactly h264_nvenc. A
  // trailing \r is tolerated, a longer name such as h264_nvenc_x is not, and a line with flags
  // alone is passed over.
  const Case cases[] = {
      {"Encoders:\n V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n", 1},
      {"V....D h264_nvenc NVIDIA NVENC\r\n", 1},
      {"A....D h264_nvenc not a video encoder\n", 0},
      {"V....D libx264 x264\nV....D h264_nvenc_x other\nV....D\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    dir.write("list.txt", c.listing);
    // The script keeps its arguments for the check after the loop. Its noise on stderr and its
    // exit code 1 must not spoil the listing.
    dir.script("ffmpeg", "echo \"$@\" > \"$DIR/args\"; cat \"$DIR/list.txt\"; echo 'noise' >&2; exit 1");
    const auto probe = probe_encoder(dir.path(), ENCODER_PROBE_LIMIT, drivers.lookup());
    EXPECT_EQ(probe.gpu.value, c.state) << c.listing;
    EXPECT_FALSE(probe.hardware.hwaccel);
    EXPECT_GE(probe.hardware.cores, 1u);
  }
  EXPECT_EQ(read_text(dir / "args"), "-hide_banner -encoders -loglevel error\n");
}

TEST(EncoderProbe, MissingOrHangingFfmpegMeansNoEncoder) {
  const DriverFolder drivers;
  TempDir dir;
  // The folder is still empty, so there is no ffmpeg to start; that gives state 0 and not an
  // error.
  const auto probe = probe_encoder(dir.path(), ENCODER_PROBE_LIMIT, drivers.lookup());
  EXPECT_EQ(probe.gpu.value, 0);
  EXPECT_EQ(probe.gpu.text(), "no NVIDIA card — this computer's processor does the encoding");
  EXPECT_FALSE(probe.hardware.hwaccel);

  // With the drivers there, an ffmpeg that names NVENC and then hangs: ended
  // at the limit, its words are not taken (had they been, this would read 3).
  drivers.lay("libcuda.so.1");
  drivers.lay("libnvidia-encode.so.1");
  // exec turns the shell itself into the sleep, so the process that hangs is the one the probe
  // started.
  dir.script("ffmpeg", "echo ' V....D h264_nvenc x'; exec sleep 30");
  const auto hung = probe_encoder(dir.path(), 300ms, drivers.lookup());
  EXPECT_EQ(hung.gpu.value, 2);
  EXPECT_FALSE(hung.hardware.hwaccel);
}

TEST(EncoderProbe, LinuxDriverLibrariesDecideTogetherWithTheEncoder) {
  // Windows' libraries mean nothing here, even where its variable is set.
  TempDir windows;
  ScopedEnv root("SystemRoot", windows.path().c_str());
  ASSERT_EQ(::mkdir((windows / "System32").c_str(), 0755), 0);
  windows.write("System32/nvcuda.dll", "");
  windows.write("System32/nvEncodeAPI64.dll", "");

  enum class Lib { None, Stub, NotALibrary };
  struct Case {
    Lib cuda;
    Lib encode;
    bool nvenc;
    std::uint8_t state;
    const char* what;
  };
  // The driver counts only when both libraries open, so a single one leaves the state at 0 or 1,
  // just as none does.
  const Case cases[] = {
      {Lib::None, Lib::None, false, 0, "no driver, no encoder"},
      {Lib::None, Lib::Stub, false, 0, "the encode library alone is no driver"},
      {Lib::Stub, Lib::None, false, 0, "libcuda alone is no driver"},
      {Lib::None, Lib::None, true, 1, "the encoder without the driver"},
      {Lib::Stub, Lib::None, true, 1, "the encoder, libcuda without the encode library"},
      {Lib::NotALibrary, Lib::Stub, true, 1, "a libcuda the loader cannot open is not found"},
      {Lib::Stub, Lib::NotALibrary, true, 1, "nor is such an encode library"},
      {Lib::Stub, Lib::Stub, false, 2, "the driver without the encoder"},
      {Lib::Stub, Lib::Stub, true, 3, "both"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that no library from the row before is found.
    const DriverFolder drivers;
    for (const auto& [lib, name] : {std::pair{c.cuda, "libcuda.so.1"}, {c.encode, "libnvidia-encode.so.1"}}) {
      if (lib == Lib::Stub) drivers.lay(name);
      if (lib == Lib::NotALibrary) drivers.dir.write(name, "not a shared object\n");
    }
    TempDir exe;
    // A row without the encoder has no ffmpeg at all.
    if (c.nvenc) exe.script("ffmpeg", "echo ' V....D h264_nvenc NVIDIA NVENC H.264 encoder'");
    const auto probe = probe_encoder(exe.path(), ENCODER_PROBE_LIMIT, drivers.lookup());
    EXPECT_EQ(probe.gpu.value, c.state) << c.what;
    EXPECT_EQ(probe.hardware.hwaccel, c.state == 3 ? std::optional<std::string>("cuda") : std::nullopt) << c.what;
    EXPECT_EQ(driver_libraries_present(drivers.lookup()), c.state >= 2) << c.what;
    // Found, never kept: the loader holds neither library afterwards.
    for (const char* name : {"libcuda.so.1", "libnvidia-encode.so.1"}) {
      // RTLD_NOLOAD loads nothing and returns a handle only if the library is already in the
      // process. Such a handle counts as a further reference, hence the dlclose.
      void* held = ::dlopen((drivers.dir / name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
      EXPECT_EQ(held, nullptr) << c.what << ": " << name << " stayed loaded";
      if (held != nullptr) ::dlclose(held);
    }
  }
  EXPECT_EQ(GpuState{2}.text(), "this build of ffmpeg has no NVENC — the processor does the encoding");
  EXPECT_EQ(GpuState{3}.text(), "NVIDIA NVENC — your card does the encoding");
  EXPECT_EQ(GpuState{1}.text(), "no NVIDIA driver — this computer's processor does the encoding");
}

TEST(EncoderProbe, WindowsLooksInItsSystemFolder) {
  // The Linux stand-ins mean nothing to the Windows rule.
  const DriverFolder linux_drivers;
  linux_drivers.lay("libcuda.so.1");
  linux_drivers.lay("libnvidia-encode.so.1");
  // The folder with the Linux libraries stays in the lookup and only the system changes, so a rule
  // that still searched there would wrongly find a driver.
  DriverLookup windows = linux_drivers.lookup();
  windows.os = Os::Windows;

  TempDir dir;
  ScopedEnv root("SystemRoot", dir.path().c_str());
  ASSERT_EQ(::mkdir((dir / "System32").c_str(), 0755), 0);
  dir.write("System32/nvEncodeAPI64.dll", "");
  EXPECT_FALSE(driver_libraries_present(windows));  // nvcuda.dll is looked for first
  // Empty files are enough here: the Windows rule, as run in this test, goes by their presence and
  // does not load them.
  dir.write("System32/nvcuda.dll", "");
  EXPECT_TRUE(driver_libraries_present(windows));
  dir.script("ffmpeg", "echo ' V....D h264_nvenc x'");
  const auto probe = probe_encoder(dir.path(), ENCODER_PROBE_LIMIT, windows);
  // Driver 2 plus encoder 1 gives 3, as on Linux.
  EXPECT_EQ(probe.gpu.value, 3);
  EXPECT_EQ(probe.hardware.hwaccel, "cuda");

  // Without the variable, C:\Windows\System32: no such folder here.
  ScopedEnv no_root("SystemRoot", nullptr);
  EXPECT_FALSE(driver_libraries_present(windows));
}
