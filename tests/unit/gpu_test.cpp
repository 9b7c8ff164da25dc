#include <gtest/gtest.h>
#include <sys/stat.h>

#include "supervision/gpu.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace tovlane::proctest;
using namespace std::chrono_literals;

TEST(EncoderProbe, FindsAVideoNvencEncoderInFfmpegsList) {
  ScopedEnv no_root("SystemRoot", nullptr);
  TempDir dir;
  struct Case {
    const char* listing;
    std::uint8_t state;
  };
  const Case cases[] = {
      {"Encoders:\n V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n", 1},
      {"V....D h264_nvenc NVIDIA NVENC\r\n", 1},
      {"A....D h264_nvenc not a video encoder\n", 0},
      {"V....D libx264 x264\nV....D h264_nvenc_x other\nV....D\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    dir.write("list.txt", c.listing);
    dir.script("ffmpeg", "echo \"$@\" > \"$DIR/args\"; cat \"$DIR/list.txt\"; echo 'noise' >&2; exit 1");
    const auto probe = probe_encoder(dir.path());
    EXPECT_EQ(probe.gpu.value, c.state) << c.listing;
    EXPECT_FALSE(probe.hardware.hwaccel);
    EXPECT_GE(probe.hardware.cores, 1u);
  }
  EXPECT_EQ(read_text(dir / "args"), "-hide_banner -encoders -loglevel error\n");
}

TEST(EncoderProbe, MissingOrHangingFfmpegMeansNoEncoder) {
  ScopedEnv no_root("SystemRoot", nullptr);
  TempDir dir;
  const auto probe = probe_encoder(dir.path());
  EXPECT_EQ(probe.gpu.value, 0);
  EXPECT_EQ(probe.gpu.text(), "no NVIDIA card — this computer's processor does the encoding");
  EXPECT_FALSE(probe.hardware.hwaccel);

  // With the drivers there, an ffmpeg that names NVENC and then hangs: ended
  // at the limit, its words are not taken (had they been, this would read 3).
  ScopedEnv root("SystemRoot", dir.path().c_str());
  ASSERT_EQ(::mkdir((dir / "System32").c_str(), 0755), 0);
  dir.write("System32/nvcuda.dll", "");
  dir.write("System32/nvEncodeAPI64.dll", "");
  dir.script("ffmpeg", "echo ' V....D h264_nvenc x'; exec sleep 30");
  const auto hung = probe_encoder(dir.path(), 300ms);
  EXPECT_EQ(hung.gpu.value, 2);
  EXPECT_FALSE(hung.hardware.hwaccel);
}

TEST(EncoderProbe, DriverLibrariesDecideTogetherWithTheEncoder) {
  TempDir dir;
  ScopedEnv root("SystemRoot", dir.path().c_str());
  ASSERT_EQ(::mkdir((dir / "System32").c_str(), 0755), 0);
  dir.write("System32/nvEncodeAPI64.dll", "");
  EXPECT_EQ(probe_encoder(dir.path()).gpu.value, 0);  // nvcuda.dll is looked for first

  dir.write("System32/nvcuda.dll", "");
  auto probe = probe_encoder(dir.path());
  EXPECT_EQ(probe.gpu.value, 2);
  EXPECT_EQ(probe.gpu.text(), "this build of ffmpeg has no NVENC — the processor does the encoding");

  dir.script("ffmpeg", "echo ' V....D h264_nvenc x'");
  probe = probe_encoder(dir.path());
  EXPECT_EQ(probe.gpu.value, 3);
  EXPECT_EQ(probe.hardware.hwaccel, "cuda");
}
