// The guided set-up's pieces that need no network: its state words, the fresh
// bucket name and the store a made bucket becomes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "storage/store_setup.hpp"

using namespace tovlane;

TEST(SetupState, StepsWriteTheirWordsAndOnlyStepWordsCountAsRunning) {
  App::SetupState s;
  const char* words[] = {"making the bucket", "making a key", "checking", "ready"};
  for (int step = 0; step < 4; ++step) {
    set_setup_step(s, step);
    EXPECT_EQ(s.state, words[step]);
    EXPECT_EQ(s.running(), step < 3) << step;
  }
  set_setup_step(s, 7);  // no such step: the word stays
  EXPECT_EQ(s.state, "ready");

  set_setup_state(s, true, "denied");
  EXPECT_EQ(s.state, "ready");
  set_setup_state(s, false, "denied");
  EXPECT_EQ(s.state, "denied");
  EXPECT_FALSE(s.running());
}

TEST(NewBucketName, IsTovlaneAndSixLowerCaseLettersOrDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = new_bucket_name();
    ASSERT_EQ(name.size(), 14u) << name;
    ASSERT_TRUE(name.starts_with("tovlane-")) << name;
    for (const char c : name.substr(8)) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
    seen.insert(name);
  }
  // 36^6 names: two hundred draws repeat one only by a broken source.
  EXPECT_GE(seen.size(), 199u);
}

TEST(StorageFromSetup, TrimsTheTextsAndKeepsPathStyleForOtherAlone) {
  EXPECT_EQ(storage_from_setup("r2", " https://a.r2.test ", " tovlane-abc123\n", true, " team/ "),
            (Storage{"r2", "https://a.r2.test", "tovlane-abc123", "", "team/", false, ""}));
  EXPECT_EQ(storage_from_setup("other", "https://minio.lan", "b", true, ""),
            (Storage{"other", "https://minio.lan", "b", "", "", true, ""}));
  EXPECT_FALSE(storage_from_setup("other", "https://minio.lan", "b", false, "").force_path_style);
}
