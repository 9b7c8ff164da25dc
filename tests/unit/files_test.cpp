// Reading files that another program may have written.
#include <gtest/gtest.h>

#include <string>

#include "base/files.hpp"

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
