/*
 * Checks the credential store that remembers the length of each entry, so that asking whether
 * something is stored need not read the keyring again. The fixture puts a Cached over a
 * MemoryKeyring and keeps a pointer to the latter. Through that pointer the tests count reads,
 * write behind the cache's back and make the keyring refuse. Values always come from the keyring,
 * lengths from the cache once it has an answer, and names outside the fixed list are turned away
 * before either is asked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/credentials.hpp"

using namespace tovlane;

namespace {

// A Cached store over a MemoryKeyring that the test keeps a handle on.
class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() {
    auto keyring = std::make_unique<MemoryKeyring>();
    // Taken before the move, which hands over ownership but leaves the object where it is. The
    // pointer owns nothing and is valid for as long as store_ keeps the keyring.
    keyring_ = keyring.get();
    store_ = std::make_unique<Cached>(std::move(keyring));
  }

  MemoryKeyring* keyring_;
  std::unique_ptr<Cached> store_;
};

}  // namespace

TEST(CredentialError, Texts) {
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ((CredentialError{CredentialError::Kind::NoStore, ""}.text()), "this build has no OS credential store");
  EXPECT_EQ((CredentialError{CredentialError::Kind::NotAnEntry, "s3-region"}.text()),
            "s3-region is not one of this app's credential entries");
  EXPECT_EQ((CredentialError{CredentialError::Kind::Refused, "locked"}.text()), "the credential store refused: locked");
  // The log keeps the store's own words; the owner reads the sentence made of them.
  const CredentialError worded{CredentialError::Kind::Refused, "no default collection", "No such object /c/login"};
  EXPECT_EQ(worded.text(), "the credential store refused: no default collection");
  EXPECT_EQ(worded.log_text(), "the credential store refused: No such object /c/login");
  // Without separate words from the store, the log text falls back on the same detail as the
  // sentence for the owner.
  EXPECT_EQ((CredentialError{CredentialError::Kind::Refused, "locked"}.log_text()), "the credential store refused: locked");
  EXPECT_EQ((CredentialError{CredentialError::Kind::NotAnEntry, "s3-region"}.log_text()),
            "s3-region is not one of this app's credential entries");
}

TEST_F(CredentialsTest, LengthOfAnAbsentEntryIsReadOnceThenCached) {
  EXPECT_EQ(store_->len("s3-access"), 0u);
  EXPECT_EQ(keyring_->reads(), 1u);
  EXPECT_EQ(store_->len("s3-access"), 0u);
  // The count stays at 1 because "absent, length 0" is remembered as an answer in its own right,
  // distinct from "not asked yet".
  EXPECT_EQ(keyring_->reads(), 1u);
}

TEST_F(CredentialsTest, SetRecordsTheLengthInCharacters) {
  const std::string token = "tvp_" + std::string(40, 'x');
  ASSERT_EQ(token.size(), 44u);
  ASSERT_TRUE(store_->set("pass-token", Secret(token)));
  EXPECT_EQ(store_->len("pass-token"), 44u);
  EXPECT_TRUE(pass_token_stored(*store_));
  // set recorded the length itself, so neither len nor pass_token_stored had to ask the keyring.
  EXPECT_EQ(keyring_->reads(), 0u);

  // "é" and "😀" are one character each: 2 + 4 bytes, 2 characters, plus "ab".
  ASSERT_TRUE(store_->set("s3-secret", Secret("a\xC3\xA9" "b\xF0\x9F\x98\x80")));
  EXPECT_EQ(store_->len("s3-secret"), 4u);

  auto got = store_->get("pass-token");
  // Two layers are checked: the outer one says that the store answered, the inner one that the
  // entry exists. An absent entry is a success with an empty inner value.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), token);
}

TEST_F(CredentialsTest, GetRecordsWhatItFound) {
  auto missing = store_->get("s3-secret-kept");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(store_->len("s3-secret-kept"), 0u);
  EXPECT_EQ(keyring_->reads(), 1u);

  // A value written behind the cache's back is seen by the next get, which
  // also refreshes the length; the multi-byte length comes from a read too.
  ASSERT_TRUE(keyring_->write("s3-secret-kept", Secret("\xC3\xA9\xC3\xA9\xC3\xA9")));
  EXPECT_EQ(store_->len("s3-secret-kept"), 0u);  // still the cached answer
  auto found = store_->get("s3-secret-kept");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(store_->len("s3-secret-kept"), 3u);
  // Two reads for the two get calls; none of the three len calls added one.
  EXPECT_EQ(keyring_->reads(), 2u);
}

TEST_F(CredentialsTest, RemoveSucceedsForAbsentEntriesAndRecordsZero) {
  ASSERT_TRUE(store_->set("s3-access-next", Secret("AKIA0123")));
  ASSERT_TRUE(store_->remove("s3-access-next"));
  ASSERT_TRUE(store_->remove("s3-access-next"));
  EXPECT_EQ(store_->len("s3-access-next"), 0u);
  auto got = store_->get("s3-access-next");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // An entry that was never written can be forgotten too; the wanted end state already holds.
  EXPECT_TRUE(forget_secret(*store_, "s3-secret-next"));
}

TEST_F(CredentialsTest, NamesOutsideTheListNeverReachTheKeyring) {
  // Written straight into the keyring, so a lookup that passed this spelling on would find a value
  // instead of the expected error.
  ASSERT_TRUE(keyring_->write("Pass-Token", Secret("x")));
  // An unknown name, another case, the empty name and a trailing blank: names are matched exactly,
  // with no trimming or case folding.
  for (const char* name : {"s3-region", "Pass-Token", "", "pass-token "}) {
    const std::string expected = std::string(name) + " is not one of this app's credential entries";
    auto got = store_->get(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialError::Kind::NotAnEntry);
    EXPECT_EQ(got.error().text(), expected);
    auto set = store_->set(name, Secret("v"));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), expected);
    auto removed = store_->remove(name);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), expected);
    auto len = store_->len(name);
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error().text(), expected);
    EXPECT_FALSE(check_credential_name(name));
  }
  // Must stand before the direct read below, which goes to the keyring itself.
  EXPECT_EQ(keyring_->reads(), 0u);
  // The entry written under the wrong name is untouched.
  auto raw = keyring_->read("Pass-Token");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->view(), "x");
  for (auto name : CREDENTIAL_ENTRIES) EXPECT_TRUE(check_credential_name(name)) << name;
}

TEST_F(CredentialsTest, RefusalsAreReportedAndLeaveTheCacheAlone) {
  ASSERT_TRUE(store_->set("s3-access", Secret("AKIA-old")));
  // From here on reads, writes and removals are all refused, unlike refuse_writes_with further
  // down.
  keyring_->refuse_with("the keyring is locked");

  auto got = store_->get("s3-access");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CredentialError::Kind::Refused);
  EXPECT_EQ(got.error().text(), "the credential store refused: the keyring is locked");
  auto set = store_->set("s3-access", Secret("AKIA-newer"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "the credential store refused: the keyring is locked");
  ASSERT_FALSE(store_->remove("s3-access"));

  // "AKIA-old" has 8 characters and the refused "AKIA-newer" has 10. An 8 shows that neither the
  // failed set nor the failed remove touched the cached length.
  EXPECT_EQ(store_->len("s3-access"), 8u);  // the length of the value still stored
  auto forgot = forget_secret(*store_, "s3-access");
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), "Tovlane/s3-access: the credential store refused: the keyring is locked");
}

TEST_F(CredentialsTest, ARefusedLengthReadAnswersZeroAndIsAskedAgain) {
  ASSERT_TRUE(keyring_->write("pass-token", Secret("tvp_0123456789abcdef")));
  keyring_->refuse_with("no secret service");
  EXPECT_EQ(store_->len("pass-token"), 0u);
  EXPECT_FALSE(pass_token_stored(*store_));
  // The count is saved here so that the check below does not depend on whether refused reads are
  // counted.
  const auto reads = keyring_->reads();

  // Once the keyring answers, the next question reads it instead of
  // repeating the refusal for the rest of the run.
  keyring_->refuse_with("");
  // "tvp_" and 16 more characters make 20. The refusal's 0 was not cached, so this question costs
  // one read, and pass_token_stored then uses the remembered answer.
  EXPECT_EQ(store_->len("pass-token"), 20u);
  EXPECT_TRUE(pass_token_stored(*store_));
  EXPECT_EQ(keyring_->reads(), reads + 1);
}

TEST_F(CredentialsTest, AFailedSetKeepsTheOldValue) {
  ASSERT_TRUE(store_->set("s3-secret", Secret("old-secret")));
  // Only writes fail now, so the get below can still show what the keyring holds.
  keyring_->refuse_writes_with("write refused");
  auto set = store_->set("s3-secret", Secret("new-secret-value"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "the credential store refused: write refused");
  // "old-secret" has 10 characters, the refused value 16. A length recorded before the write
  // succeeded would give 16 here.
  EXPECT_EQ(store_->len("s3-secret"), 10u);

  auto got = store_->get("s3-secret");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), "old-secret");

  keyring_->refuse_writes_with("");
  ASSERT_TRUE(store_->set("s3-secret", Secret("new-secret-value")));
  EXPECT_EQ((*store_->get("s3-secret"))->view(), "new-secret-value");
  EXPECT_EQ(store_->len("s3-secret"), 16u);
}
