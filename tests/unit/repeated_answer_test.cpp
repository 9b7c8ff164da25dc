#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "interface/repeated_answer.hpp"

namespace tovlane {
namespace {

TEST(RepeatedAnswer, AnUnchangedPictureTravelsAsItsTagOnlyToAPageThatHoldsIt) {
  struct Step {
    std::optional<std::uint64_t> holds;
    std::string value;
    std::string envelope;
  };
  const Step steps[] = {
      {std::nullopt, R"({"n":1})", R"({"ok":{"n":1},"tag":1})"},
      {1, R"({"n":1})", R"({"same":1})"},
      // A page that holds nothing (a page made anew) or a tag never sent gets it whole.
      {std::nullopt, R"({"n":1})", R"({"ok":{"n":1},"tag":1})"},
      {2, R"({"n":1})", R"({"ok":{"n":1},"tag":1})"},
      {1, R"({"n":2})", R"({"ok":{"n":2},"tag":2})"},
      // A call that left before the change holds the older tag.
      {1, R"({"n":2})", R"({"ok":{"n":2},"tag":2})"},
      // Back to an earlier picture: a new tag, since the page holds the one between.
      {2, R"({"n":1})", R"({"ok":{"n":1},"tag":3})"},
      {3, R"({"n":1})", R"({"same":3})"},
  };
  RepeatedAnswer sent;
  int n = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(sent.envelope(step.holds, step.value), step.envelope) << "step " << n;
    ++n;
  }
}

}  // namespace
}  // namespace tovlane
