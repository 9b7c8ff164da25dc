// The page's answer to the shell's question before a hidden page goes: only a
// plain "holds nothing" lets it go, and only a plain screen name is taken.
#include <gtest/gtest.h>

#include <string>

#include "interface/page_answer.hpp"

using namespace tovlane;

TEST(PageAnswer, OnlyAPlainHoldsNothingLetsThePageGo) {
  struct Case {
    const char* text;
    bool holds, painted;
    std::string screen;
  };
  const Case cases[] = {
      {R"({"holds":false,"screen":"settings","painted":true})", false, true, "settings"},
      {R"({"holds":true,"screen":"discord","painted":true})", true, true, "discord"},
      {R"({"holds":false,"screen":"storage","painted":false})", false, false, "storage"},
      {R"({"screen":"storage"})", true, false, "storage"},                      // nothing said: kept
      {R"({"holds":"no","painted":1})", true, false, ""},                       // not booleans
      {R"({"holds":false,"holds":false})", true, false, ""},                    // a repeated key: not read
      {R"({"holds":false,"screen":"<script>"})", false, false, ""},             // not a screen name
      {R"({"holds":false,"screen":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", false, false, ""},  // too long
      {"null", true, false, ""},
      {"[false]", true, false, ""},
      {"", true, false, ""},
      {R"({"holds":false,"screen":{"a":{"b":1}}})", true, false, ""},          // too deep
  };
  for (const Case& c : cases) {
    const PageAnswer got = read_page_answer(c.text);
    EXPECT_EQ(got.holds, c.holds) << c.text;
    EXPECT_EQ(got.painted, c.painted) << c.text;
    EXPECT_EQ(got.screen, c.screen) << c.text;
  }
}
