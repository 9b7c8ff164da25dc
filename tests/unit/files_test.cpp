// Reading files and JSON that another program may have written.
#include <gtest/gtest.h>

#include <string>

#include "files.hpp"
#include "json_bounds.hpp"

using namespace tovlane;

TEST(ReadRegularFile, TheCapHoldsForWhatIsReadNotForWhatTheSizeSays) {
  // A kernel file says it is empty and then gives far more.
  const auto got = read_regular_file("/proc/self/smaps", 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ReadFailure::Kind::TooLarge);
  EXPECT_EQ(got.error().text, "/proc/self/smaps is larger than 4096 bytes");
  const auto missing = read_regular_file("/nonexistent/file", 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadFailure::Kind::Missing);
}

TEST(JsonBounds, DepthCountsContainersOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  };
  const Case cases[] = {
      {"5", 0, true},
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"({"a":"[[[[{{{{"})", 1, true},          // brackets inside a string
      {R"({"a":"\"[[[[", "b":[]})", 2, true},    // an escaped quote does not end the string
      {R"({"a":"\\", "b":[[]]})", 2, false},     // an escaped backslash does
      {std::string(100000, '[') + std::string(100000, ']'), MAX_JSON_DEPTH, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text.substr(0, 40);
}

TEST(JsonBounds, ParseRefusesDeepDocumentsAndRepeatedKeysAnywhere) {
  EXPECT_TRUE(parse_json_bounded(R"({"a":{"b":1}})"));
  EXPECT_FALSE(parse_json_bounded(std::string(40, '[') + std::string(40, ']')));
  EXPECT_FALSE(parse_json_bounded("{"));
  EXPECT_TRUE(parse_json_bounded(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_json_bounded(R"({"a":1,"a":2})", /*unique_keys=*/true));
  EXPECT_FALSE(parse_json_bounded(R"({"a":{"b":1,"b":1}})", true));
  EXPECT_TRUE(parse_json_bounded(R"({"a":{"b":1},"c":{"b":1}})", true));  // the same key in two objects
  EXPECT_TRUE(parse_json_bounded(R"({"a":{"x":1},"x":2})", true));
}
