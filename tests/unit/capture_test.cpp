// The capture tools' files: the OBS profile against its golden text, and the
// file writer (parents made, a whole replacement, a secret file kept 0600).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "admin/capture.hpp"
#include "unit/server_fixture.hpp"

using namespace tovlane;

namespace {

TEST(ObsProfile, MatchesTheGoldenFile) {
  const auto golden = fake::read_text(std::string(TOVLANE_FIXTURES) + "/basic-ini-golden.ini");
  // Stops here if the golden file could not be read, before an empty text is compared.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(obs_profile("/home/owner/Videos/tovlane", GpuState{0}), golden);
  for (const std::uint8_t gpu : {0, 1, 2}) EXPECT_EQ(encoder_word(GpuState{gpu}), "x264");
  EXPECT_EQ(encoder_word(GpuState{3}), "jim_nvenc");
  const auto nvenc = obs_profile("/home/owner/Videos/tovlane", GpuState{3});
  EXPECT_NE(nvenc.find("\nRecEncoder=jim_nvenc\n"), std::string::npos);
  // The name jim_nvenc has 9 characters and x264 has 4, so the profile grows by exactly 5: the
  // encoder stands in one place, and no other part changes length.
  EXPECT_EQ(nvenc.size(), golden.size() + std::string("jim_nvenc").size() - std::string("x264").size());
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permission bits, including set-user-id and sticky.
  return st.st_mode & 07777;
}

TEST(WriteFile, CreatesParentsReplacesWholeAndKeepsSecretsPrivate) {
  const std::string base = testing::TempDir() + "write-" + std::to_string(::getpid());
  // The mask belongs to the whole process and decides the plain file's mode: 0666 without 022 is
  // 0644. It is put back below.
  const auto old_mask = ::umask(022);
  const std::string plain = base + "/a/b/basic.ini";
  ASSERT_TRUE(write_file_creating_parent(plain, "a long first text\n"));
  // The second text is shorter, so a file overwritten in place without being cut would keep the
  // end of the first.
  ASSERT_TRUE(write_file_creating_parent(plain, "short\n"));
  EXPECT_EQ(fake::read_text(plain), "short\n");
  EXPECT_EQ(mode_of(plain), 0644u);

  // A file that will hold a token is 0600, even one that existed wider.
  const std::string secret = base + "/Tovlane.sxcu";
  std::ofstream(secret) << "old";
  ::chmod(secret.c_str(), 0644);
  ASSERT_TRUE(write_file_creating_parent(secret, "{\"Headers\":{}}", true));
  EXPECT_EQ(mode_of(secret), 0600u);
  ASSERT_TRUE(write_file_creating_parent(base + "/new.sxcu", "x", true));
  EXPECT_EQ(mode_of(base + "/new.sxcu"), 0600u);
  ::umask(old_mask);

  // Plain is a file, so no folder can be made under it, and base/a is a folder, so no file can
  // take its name.
  EXPECT_EQ(write_file_creating_parent(plain + "/under-a-file", "x").error(), "Not a directory");
  EXPECT_EQ(write_file_creating_parent(base + "/a", "x").error(), "Is a directory");
  std::filesystem::remove_all(base);
}

}  // namespace
