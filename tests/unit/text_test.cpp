/*
 * Checks the text helpers on raw UTF-8 bytes, valid and broken, and checks that a Secret keeps its
 * value when moved or adopted.
 */
#include <gtest/gtest.h>

#include "base/secret.hpp"
#include "base/text.hpp"

using namespace tovlane;

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x83"), "");              // em space alone
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");          // é is not white space
}

TEST(Text, CountsCharactersAndDecodesLossily) {
  // Ten bytes make six characters here: é takes two and the emoji four.
  EXPECT_EQ(char_count("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6u);
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
  // The literal is split because an unbroken \xFFb would take the b as a third hex digit.
  EXPECT_FALSE(is_valid_utf8("a\xFF" "b"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(decode_lossy("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Secret, MovesWithoutLosingTheValue) {
  Secret a("shh-secret-value-long-enough-for-heap");
  Secret b = std::move(a);
  EXPECT_EQ(b.view(), "shh-secret-value-long-enough-for-heap");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  std::string s = "short";
  Secret c = Secret::adopt(std::move(s));
  EXPECT_EQ(c.view(), "short");
}
