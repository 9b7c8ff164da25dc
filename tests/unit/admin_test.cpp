// The admin command line's shared rules: the validators, the first line and
// word readers, the failure sentences, and which listing lines may be read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "admin/admin.hpp"
#include "supervision/server_values.hpp"

using namespace tovlane;
using admin::AdminError;

// Each row hands its validator the raw text, so trimming is part of the check: good values with
// blanks or line breaks around them pass. Lengths are tried at their limits, for example 19, 20,
// 200 and 201 characters after tvp_ give false, true, true and false.
TEST(AdminValidators, TableOfCases) {
  const std::string tail20(20, 'a');
  struct Case {
    bool (*check)(std::string_view);
    std::string text;
    bool ok;
  };
  // The pass name rows pin where a double hyphen may stand: a--b has it at the second and third
  // characters and passes, while ab--c and xy--abc have it at the third and fourth and fail.
  const Case cases[] = {
      {is_pass_token, "tvp_" + tail20, true},
      {is_pass_token, "  tvp_" + tail20 + " ", true},
      {is_pass_token, "\ntvp_" + tail20 + "\r\n", true},
      {is_pass_token, "tvp_" + std::string(19, 'a'), false},
      {is_pass_token, "tvp_" + std::string(200, 'a'), true},
      {is_pass_token, "tvp_" + std::string(201, 'a'), false},
      {is_pass_token, "tvp_" + std::string(19, 'a') + ".", false},
      {is_pass_token, "tvp_" + std::string(19, 'a') + "+", false},
      {is_pass_token, "tvp_Az09_-" + std::string(14, 'b'), true},
      {is_pass_token, "TVP_" + tail20, false},
      {is_pass_name, "abc", true},
      {is_pass_name, " my-box ", true},
      {is_pass_name, "ab", false},
      {is_pass_name, std::string(25, 'a'), false},
      {is_pass_name, "-ab", false},
      {is_pass_name, "ab-", false},
      {is_pass_name, "a--b", true},
      {is_pass_name, "ab--c", false},
      {is_pass_name, "xy--abc", false},
      {is_pass_name, "a-b-c", true},
      {is_pass_name, "Abc", false},
      {is_pass_name, "123", false},
      {is_pass_name, "12a", true},
      {is_discord_id, std::string(17, '1'), true},
      {is_discord_id, std::string(20, '1'), true},
      {is_discord_id, std::string(16, '1'), false},
      {is_discord_id, std::string(21, '1'), false},
      {is_discord_id, std::string(17, '1') + "x", false},
      {is_guild_id, std::string(15, '7'), true},
      {is_guild_id, " " + std::string(25, '7') + " ", true},
      {is_guild_id, std::string(14, '7'), false},
      {is_guild_id, std::string(26, '7'), false},
      {is_guild_id, "1234567 89012345", false},
      {is_guild_id, "\xd9\xa1" + std::string(15, '1'), false},  // an Arabic-Indic digit
      {is_account_name, " ann_1 ", true},
      {is_account_name, "an", false},
      {is_account_name, std::string(32, 'a'), true},
      {is_account_name, std::string(33, 'a'), false},
      {is_account_name, "ann-1", false},
      {is_account_name, "a b", false},
      {is_account_name, "j\xc3\xb6rg", false},
      {is_account_name, "", false},
      {is_token_id, "a", true},
      {is_token_id, std::string(32, 'a') + std::string(32, '9'), true},
      {is_token_id, std::string(65, 'a'), false},
      {is_token_id, "ab_c", false},
      {is_token_id, "t 1", false},
      {is_token_id, "", false},
  };
  // The quotes in the message make outer blanks and an empty text visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << "'" << c.text << "'";
}

TEST(AdminReaders, FirstLineAndWordValue) {
  struct Line {
    std::string text;
    std::string first;
  };
  // Blank lines are skipped and the ends trimmed. The row with \xe2\x80\x83 shows that Unicode
  // spaces count as white space too, so its first line is blank and the second supplies the
  // answer.
  for (const auto& [text, first] : {
           Line{"\n  \r\n  linked ann to 123  \r\nmore", "linked ann to 123"},
           Line{"", ""},
           Line{"\n\n", ""},
           Line{"\xe2\x80\x83\n\xc2\xa0only\xe3\x80\x80", "only"},
           Line{"one", "one"},
       }) {
    EXPECT_EQ(admin::first_line(text), first) << text;
  }

  struct Word {
    std::string line;
    std::string key;
    std::optional<std::string> value;
  };
  // The key includes its equals sign and is compared with regard to case. When it is repeated the
  // first word wins, so scopes=one scopes=two gives one, and a Unicode space ends a word as a
  // blank does.
  for (const auto& [line, key, value] : {
           Word{"t1 abc name=x scopes=upload,read", "scopes=", "upload,read"},
           Word{"t1 abc name=x scopes=upload,read", "created=", std::nullopt},
           Word{"scopes=", "scopes=", ""},
           Word{"a scopes=one scopes=two", "scopes=", "one"},
           Word{"a Scopes=one", "scopes=", std::nullopt},
           Word{"a\xc2\xa0scopes=x\xe2\x80\x82y", "scopes=", "x"},
       }) {
    const auto got = admin::word_value(line, key);
    // An absent key (nullopt) and a key with nothing after it (an empty string) are different
    // answers, so the optionals are compared whole.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, value) << line;
  }
}

TEST(AdminReaders, OnlyShortPrintableLinesAreRead) {
  EXPECT_TRUE(admin::readable_line("7 ann clips=3 created=2024-01-01\r"));
  EXPECT_TRUE(admin::readable_line("7\tj\xc3\xb6rg clips=3"));
  EXPECT_TRUE(admin::readable_line(std::string(admin::LISTING_LINE_LIMIT, 'a')));
  EXPECT_FALSE(admin::readable_line(std::string(admin::LISTING_LINE_LIMIT + 1, 'a')));
  // The explicit length keeps the zero byte and what follows it: 5 characters, the zero and 9 more
  // make 15. Without it the string would stop at the zero and that byte would go untested.
  EXPECT_FALSE(admin::readable_line(std::string("7 ann\0x clips=1", 15)));
  EXPECT_FALSE(admin::readable_line("7 ann\x1b[31m clips=1"));
  EXPECT_FALSE(admin::readable_line("7 ann\x7f clips=1"));
  EXPECT_FALSE(admin::readable_line("7 a\xef\xbf\xbd clips=1"));  // a byte the decoding replaced
}

// The refused sentences repeat the validators' limits, so a changed limit has to be changed here
// as well. For failed, the command's own text wins and the exit code is left out; with an empty
// text the code is shown instead.
TEST(AdminError, Sentences) {
  using Kind = AdminError::Kind;
  struct Case {
    AdminError error;
    std::string sentence;
  };
  for (const auto& [error, sentence] : {
           Case{AdminError::io("No such file or directory"), "No such file or directory"},
           Case{AdminError::refused(Kind::ServerId), "that is not a Discord server id: 15 to 25 digits, nothing else"},
           Case{AdminError::refused(Kind::AccountName),
                "that is not an account name: 3 to 32 letters, digits or underscore"},
           Case{AdminError::refused(Kind::TokenId), "that is not a token id"},
           Case{AdminError::refused(Kind::PassToken),
                "that is not a Pass token: it begins tvp_ and the portal shows it whole"},
           Case{AdminError::refused(Kind::UserId), "that is not a Discord user id: 17 to 20 digits, nothing else"},
           Case{AdminError::failed("error: no such account", 3), "error: no such account"},
           Case{AdminError::failed("", 2), "the command failed (exit 2)"},
           Case{AdminError::failed("", -1), "the command failed (exit -1)"},
       }) {
    EXPECT_EQ(error.sentence(), sentence);
  }
}
