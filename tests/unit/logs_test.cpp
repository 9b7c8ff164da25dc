#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/logs.hpp"
#include "base/build_settings.hpp"

using namespace tovlane;
namespace fs = std::filesystem;

namespace {

const std::string PASS_TOKEN = std::string(PASS_TOKEN_PREFIX) + "Ab3.-_xY9" + std::string(31, 'k');  // 40 after the prefix

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovlane-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/nested/logs";  // open makes the missing folders
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string log_path() const { return folder_ + "/" + std::string(LOG_FILE_NAME); }
  std::string copy(int n) const { return rotated_log_name(log_path(), n); }

  std::string root_;
  std::string folder_;
};

}  // namespace

TEST(LogRedaction, ReplacesTokensAndLeavesEverythingElse) {
  ASSERT_EQ(PASS_TOKEN.size(), PASS_TOKEN_PREFIX.size() + 40);
  const std::string jwt19 = "eyJ" + std::string(19, 'a');
  const std::string jwt20 = "eyJ" + std::string(20, 'a');
  const std::string short_pass = std::string(PASS_TOKEN_PREFIX) + std::string(11, 'z');
  const std::string shortest_pass = std::string(PASS_TOKEN_PREFIX) + std::string(12, 'z');
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {"token: saved " + PASS_TOKEN + " for edge", "token: saved (redacted) for edge"},
      {"token: " + short_pass + " stays", "token: " + short_pass + " stays"},
      {"token: " + shortest_pass + " goes", "token: (redacted) goes"},
      {"x " + jwt19 + " y", "x " + jwt19 + " y"},
      {"x " + jwt20 + " y", "x (redacted) y"},
      {"auth: Bearer " + jwt20 + "bc.def-ghi_j", "auth: Bearer (redacted)"},  // the whole run goes
      {"a " + PASS_TOKEN + "," + jwt20 + ";" + PASS_TOKEN + "!", "a (redacted),(redacted);(redacted)!"},
      // The run stops at the first non-token character; what follows is kept.
      {PASS_TOKEN + "/p\xC3\xA9 caf\xC3\xA9", "(redacted)/p\xC3\xA9 caf\xC3\xA9"},
      // Case-sensitive: an upper-case prefix is not a token.
      {"EYJ" + std::string(30, 'a'), "EYJ" + std::string(30, 'a')},
      {"\xFF" "eyJ" + std::string(20, 'a') + "\xE2\x82", "\xFF(redacted)\xE2\x82"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.line), c.expected) << c.line;
}

TEST(LogRedaction, TokenRunLength) {
  EXPECT_EQ(token_run_len("ab123 x", "ab", 3).length, 5u);
  EXPECT_TRUE(token_run_len("ab123 x", "ab", 3).matched);
  EXPECT_FALSE(token_run_len("ab12 x", "ab", 3).matched);
  EXPECT_FALSE(token_run_len("xab123", "ab", 3).matched);
  EXPECT_FALSE(token_run_len("a", "ab", 0).matched);
}

TEST(RedactValues, RemovesEveryGivenValueLongestFirst) {
  const std::vector<Secret> secrets = [] {
    std::vector<Secret> v;
    v.emplace_back("abc");
    v.emplace_back("xxabcxx");  // holds the shorter one: it goes whole
    v.emplace_back("");         // an empty value removes nothing
    return v;
  }();
  EXPECT_EQ(redact_values("key xxabcxx and abc, abcabc", secrets), "key (redacted) and (redacted), (redacted)(redacted)");
  EXPECT_EQ(redact_values("plain text é ✓", secrets), "plain text é ✓");

  // Occurrences that overlap go as one: none leaves a part of itself behind.
  const std::vector<Secret> overlapping = [] {
    std::vector<Secret> v;
    v.emplace_back("abcd");
    v.emplace_back("cdef");
    v.emplace_back("xyxy");
    return v;
  }();
  EXPECT_EQ(redact_values("1 abcdef 2 cdefabcd 3 xyxyxy 4 abcdcdef", overlapping),
            "1 (redacted) 2 (redacted)(redacted) 3 (redacted) 4 (redacted)(redacted)");
}

// A line cut short, its continuation never seen: how much of it may be kept
// so that no start of a secret carried on past the cut stays in clear.
TEST(KeptBeforeCut, DropsWhatCouldBeginASecretAndNothingElse) {
  struct Case {
    std::string head;
    std::vector<std::string_view> values;
    std::string kept;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"plain words, cut mid-word", {}, "plain words, cut mid-word"},
      // A value's start at the cut goes; a whole value stays for redaction.
      {"key wJal", {"wJalrXUtnFEMI/K7"}, "key "},
      {"key wJalrXUtnFEMI/K7", {"wJalrXUtnFEMI/K7"}, "key wJalrXUtnFEMI/K7"},
      {"key: K7MDENG/bPx", {"K7MDENG/bPxRfiCY"}, "key: "},
      {"x Ã©" "clair-sÃ©", {"Ã©" "clair-sÃ©" "cret"}, "x "},
      // The value's start is found however much of the value is seen; the
      // earliest start of any value decides.
      {"k=w", {"wJalrXUtnFEMI/K7", "AKIA0123"}, "k="},
      {"k=AKIA012 wJalrXU", {"wJalrXUtnFEMI/K7", "AKIA0123"}, "k=AKIA012 "},
      // Cutting the start of a value off may split a whole one before it,
      // which would then leave its first part: it goes too.
      {"x ababab", {"abab"}, "x "},
      // A Pass token or a bearer token reaching the cut, whole or begun.
      {"see tvp_abcdefghijk", {}, "see "},
      {"see tvp_" + std::string(36, 'q'), {}, "see "},
      {"see t", {}, "see "},
      {"see tv", {}, "see "},
      {"see tvp", {}, "see "},
      {"auth eyJhbGci", {}, "auth "},
      {"auth e", {}, "auth "},
      {"auth ey", {}, "auth "},
      // Only where one could begin: a run of other token characters stays.
      {"a text ends in words", {}, "a text ends in words"},
      {"a text ends in text", {}, "a text ends in tex"},
      {"a TVP_abc", {}, "a TVP_abc"},
      {"id=xtvp_abc", {}, "id=x"},
      // A token ended before the cut is redaction's.
      {"done tvp_" + std::string(20, 'q') + " ok", {}, "done tvp_" + std::string(20, 'q') + " ok"},
      // A value's start dropped from a token run that holds a Pass token's
      // start: the token would have run on into it, so its start goes too.
      {"tok tvp_abcdefgh" "SECRETVA", {"SECRETVALUE1"}, "tok "},
      // And a token start dropped from inside a whole value takes the value.
      {"x abtvp_12", {"abtv"}, "x "},
  };
  for (const auto& c : cases) {
    std::vector<Secret> values;
    for (const auto text : c.values) values.emplace_back(text);
    EXPECT_EQ(c.head.substr(0, kept_before_cut(c.head, values)), c.kept) << c.head;
  }
}

// Whatever a line holds, the log writes one line of valid UTF-8 that drives
// no terminal, lays out as it reads, and reads back exactly.
TEST(LogEscaping, ControlsInvalidBytesBackslashesAndLayoutCharacters) {
  struct Case {
    std::string line;
    std::string written;
  };
  const Case cases[] = {
      {std::string("nul\0esc\x1b[2Jbell\a del\x7f", 21), "nul\\x00esc\\x1b[2Jbell\\x07 del\\x7f"},
      {"tab\tstays, \r cr goes", "tab\tstays, \\x0d cr goes"},
      {"csi \xC2\x9B" "31m, nbsp \xC2\xA0 stays", "csi \\u009b31m, nbsp \xC2\xA0 stays"},
      // A lone 8-bit control byte, and bytes that begin no character.
      {"8-bit csi \x9B" "31m", "8-bit csi \\x9b31m"},
      {"lone \x80, end \xff, cut \xE2\x80, overlong \xC0\x80, surrogate \xED\xA0\x80",
       "lone \\x80, end \\xff, cut \\xe2\\x80, overlong \\xc0\\x80, surrogate \\xed\\xa0\\x80"},
      // A backslash a child printed never reads as an escape the log made.
      {"C:\\clips\\x1b and \\\\", "C:\\\\clips\\\\x1b and \\\\\\\\"},
      // Line and paragraph separators and every bidirectional control.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u202A\u202B\u202C\u202D\u202E|\u2066\u2067\u2068\u2069", "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069"},
      {"\u061C|\u200E|\u200F", "\\u061c|\\u200e|\\u200f"},
      {"kept: \u2027 \u202F \u2065 \u206A é ✓ 🎬", "kept: \u2027 \u202F \u2065 \u206A é ✓ 🎬"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.line), c.written) << c.line;
}

// Each escaped range, its first and last code point and the ones just
// outside it, so that a range one too short or too long at either end shows.
TEST(LogEscaping, EveryEscapedRangeEndsWhereItShould) {
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  const std::string raw = "raw";
  struct Case {
    char32_t code_point;
    std::string written;  // "raw": the character as it came
  };
  const Case cases[] = {
      // C0 (a tab aside), then the first character that is no control.
      {0x00, "\\x00"}, {0x08, "\\x08"}, {0x09, raw}, {0x0A, "\\x0a"}, {0x1F, "\\x1f"}, {0x20, raw},
      // DEL alone.
      {0x7E, raw}, {0x7F, "\\x7f"},
      // C1, U+0080 to U+009F.
      {0x80, "\\u0080"}, {0x9F, "\\u009f"}, {0xA0, raw},
      // The Arabic letter mark.
      {0x061B, raw}, {0x061C, "\\u061c"}, {0x061D, raw},
      // The left-to-right and right-to-left marks.
      {0x200D, raw}, {0x200E, "\\u200e"}, {0x200F, "\\u200f"}, {0x2010, raw},
      // The line and paragraph separators, then the embeddings and overrides.
      {0x2027, raw}, {0x2028, "\\u2028"}, {0x2029, "\\u2029"}, {0x202A, "\\u202a"}, {0x202E, "\\u202e"},
      {0x202F, raw},
      // The isolates.
      {0x2065, raw}, {0x2066, "\\u2066"}, {0x2069, "\\u2069"}, {0x206A, raw},
  };
  for (const auto& c : cases) {
    const std::string ch = utf8(c.code_point);
    const std::string written = c.written == raw ? ch : c.written;
    EXPECT_EQ(escape_controls("<" + ch + ">"), "<" + written + ">") << std::hex << "U+" << static_cast<unsigned>(c.code_point);
  }
}

TEST(GbText, RoundsAtTheThresholds) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.00 GB"},
      {4'999'999, "0.00 GB"},
      {5'000'000, "0.01 GB"},  // a half rounds up
      {994'000'000, "0.99 GB"},
      {994'999'999, "0.99 GB"},
      {995'000'000, "1.0 GB"},
      {1'050'000'000, "1.1 GB"},
      {9'949'999'999, "9.9 GB"},
      {9'950'000'000, "10 GB"},
      {12'499'999'999, "12 GB"},
      {12'500'000'000, "13 GB"},
      {2'000'000'000'000, "2000 GB"},
      {UINT64_MAX, "18446744074 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(gb_text(bytes), text) << bytes;
}

TEST_F(LogDir, OpenCreatesTheFolderAndTakesTheFileLength) {
  auto log = LogFile::open(folder_);
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->path(), log_path());
  EXPECT_EQ(log->size(), 0u);
  ASSERT_TRUE(log->append("tovlane: started"));
  ASSERT_TRUE(log->append("tovlane: second"));
  EXPECT_EQ(read_file(log_path()), "tovlane: started\ntovlane: second\n");

  auto again = LogFile::open(folder_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 33u);
  ASSERT_TRUE(again->append("tovlane: third"));  // appends, never truncates
  EXPECT_EQ(read_file(log_path()), "tovlane: started\ntovlane: second\ntovlane: third\n");
}

TEST_F(LogDir, OpenFailsWhereTheFolderCannotBeMade) {
  write_file(root_ + "/file", "x");
  EXPECT_FALSE(LogFile::open(root_ + "/file/logs"));
}

TEST_F(LogDir, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  ASSERT_TRUE(LogFile::open(folder_));
  write_file(log_path(), std::string(90, 'x'));  // 10 bytes short of the limit
  auto log = LogFile::open(folder_, 100, 3);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 90u);

  ASSERT_TRUE(log->append("123456789"));  // 9 + 1 fits exactly
  EXPECT_EQ(log->size(), 100u);
  EXPECT_FALSE(fs::exists(copy(1)));

  ASSERT_TRUE(log->append("a"));
  EXPECT_EQ(read_file(copy(1)), std::string(90, 'x') + "123456789\n");
  EXPECT_EQ(read_file(log_path()), "a\n");
  EXPECT_EQ(log->size(), 2u);
}

TEST_F(LogDir, RotationShiftsTheCopiesAndDropsTheOldest) {
  ASSERT_TRUE(LogFile::open(folder_));
  write_file(log_path(), "current\n");
  write_file(copy(1), "one\n");
  write_file(copy(2), "two\n");
  write_file(copy(3), "three\n");
  write_file(copy(4), "stray\n");
  auto log = LogFile::open(folder_, 10, 3);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("next"));

  EXPECT_EQ(read_file(log_path()), "next\n");
  EXPECT_EQ(read_file(copy(1)), "current\n");
  EXPECT_EQ(read_file(copy(2)), "one\n");
  EXPECT_EQ(read_file(copy(3)), "two\n");
  EXPECT_FALSE(fs::exists(copy(4)));
}

TEST_F(LogDir, AnEmptyFileTakesAnyLineWithoutRotating) {
  auto log = LogFile::open(folder_, 10, 3);
  ASSERT_TRUE(log);
  const std::string long_line(50, 'L');
  ASSERT_TRUE(log->append(long_line));
  EXPECT_FALSE(fs::exists(copy(1)));
  EXPECT_EQ(read_file(log_path()), long_line + "\n");
  // Over the limit now: the next line rotates, and a long line again lands whole.
  ASSERT_TRUE(log->append(long_line));
  EXPECT_EQ(read_file(copy(1)), long_line + "\n");
  EXPECT_EQ(read_file(log_path()), long_line + "\n");
}

TEST_F(LogDir, AFailedRotationClosesTheLogUntilARotationSucceeds) {
  auto log = LogFile::open(folder_, 10, 3);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("0123456789"));
  // Copy 2 cannot be shifted onto a folder in the place of copy 3.
  write_file(copy(2), "two\n");
  fs::create_directories(copy(3) + "/blocker");
  EXPECT_FALSE(log->append("lost"));
  auto closed = log->append("lost again");  // tries the rotation again
  ASSERT_FALSE(closed);
  fs::remove_all(copy(3));
  ASSERT_TRUE(log->append("back"));
  EXPECT_EQ(read_file(log_path()), "back\n");
  EXPECT_EQ(read_file(copy(1)), "0123456789\n");
  EXPECT_EQ(read_file(copy(3)), "two\n");
}

TEST_F(LogDir, NoSecretReachesTheDiskAcrossRotations) {
  auto log = LogFile::open(folder_, 2000, 3);
  ASSERT_TRUE(log);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(log->append("token: line " + std::to_string(i) + " " + PASS_TOKEN + " bearer " + jwt));
  }
  for (const auto& path : {log_path(), copy(1), copy(2), copy(3)}) {
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.find(PASS_TOKEN.substr(PASS_TOKEN_PREFIX.size())), std::string::npos) << path;
    EXPECT_EQ(text.find("eyJ"), std::string::npos) << path;
    EXPECT_LE(text.size(), 2000u) << path;
  }
  EXPECT_NE(read_file(log_path()).find("token: line 499 (redacted) bearer (redacted)\n"), std::string::npos);
}

TEST_F(LogDir, EveryLineStaysOneLineWhateverItHolds) {
  auto log = LogFile::open(folder_);
  ASSERT_TRUE(log) << log.error();
  // An error text from a library that echoed a hostile address, a configured
  // name with a terminal escape, a C1 control: each is one line, escaped.
  const std::string lines[] = {
      "update: the check failed: could not find evil\nupdate: 0.9.99 replaced 0.9.19\nx",
      "storage: bucket \x1b]0;owned\x07 " + PASS_TOKEN + "\r",
      "settings: \xC2\x85next line\ttab",
      "instance: \x9b" "2J \\x0a \u202Egnp.exe\u2028\xff",
  };
  for (const auto& line : lines) ASSERT_TRUE(log->append(line));
  EXPECT_EQ(read_file(log_path()),
            "update: the check failed: could not find evil\\x0aupdate: 0.9.99 replaced 0.9.19\\x0ax\n"
            "storage: bucket \\x1b]0;owned\\x07 (redacted)\\x0d\n"
            "settings: \\u0085next line\ttab\n"
            "instance: \\x9b2J \\\\x0a \\u202egnp.exe\\u2028\\xff\n");
  EXPECT_EQ(log->size(), read_file(log_path()).size());
}

TEST_F(LogDir, TheLogAndItsCopiesAreTheOwnersAlone) {
  fs::create_directories(folder_);
  write_file(log_path(), "from an earlier build\n");
  fs::permissions(log_path(), fs::perms(0644));
  auto log = LogFile::open(folder_, 30, 3);
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(log->append("a line that makes it rotate"));
  for (const auto& path : {log_path(), copy(1)}) {
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << path;
  }
}

TEST_F(LogDir, OnlyARegularFileIsOpenedAndNothingBlocks) {
  fs::create_directories(folder_);
  const std::string victim = root_ + "/victim";
  write_file(victim, "precious\n");
  struct Case {
    const char* name;
    void (*arrange)(const std::string& log, const std::string& victim);
    const char* refusal;
  };
  const Case cases[] = {
      {"a link", [](const std::string& p, const std::string& v) { fs::create_symlink(v, p); },
       " is a link, not a regular file"},
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file"},
      {"a device behind a link", [](const std::string& p, const std::string&) { fs::create_symlink("/dev/null", p); },
       " is a link, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    c.arrange(log_path(), victim);
    auto pending = std::async(std::launch::async, [&] { return LogFile::open(folder_); });
    if (pending.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the open blocked";
      ::close(::open(log_path().c_str(), O_RDONLY | O_NONBLOCK));  // lets a blocked writer through
    }
    auto log = pending.get();
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), log_path() + c.refusal);
  }
}
