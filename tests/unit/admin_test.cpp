#include <gtest/gtest.h>

#include <string>

#include "admin.hpp"

using namespace tovlane;

TEST(AdminValidators, TableOfCases) {
  const std::string tail20(20, 'a');
  struct Case {
    bool (*check)(std::string_view);
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {admin::is_pass_token, "tvp_" + tail20, true},
      {admin::is_pass_token, "  tvp_" + tail20 + " ", true},
      {admin::is_pass_token, "tvp_" + std::string(19, 'a'), false},
      {admin::is_pass_token, "tvp_" + std::string(200, 'a'), true},
      {admin::is_pass_token, "tvp_" + std::string(201, 'a'), false},
      {admin::is_pass_token, "tvp_" + std::string(19, 'a') + ".", false},
      {admin::is_pass_token, "tvp_" + std::string(19, 'a') + "+", false},
      {admin::is_pass_token, "TVP_" + tail20, false},
      {admin::is_pass_name, "abc", true},
      {admin::is_pass_name, " my-box ", true},
      {admin::is_pass_name, "ab", false},
      {admin::is_pass_name, std::string(25, 'a'), false},
      {admin::is_pass_name, "-ab", false},
      {admin::is_pass_name, "ab-", false},
      {admin::is_pass_name, "ab--c", false},
      {admin::is_pass_name, "a-b-c", true},
      {admin::is_pass_name, "Abc", false},
      {admin::is_pass_name, "123", false},
      {admin::is_pass_name, "12a", true},
      {admin::is_discord_id, std::string(17, '1'), true},
      {admin::is_discord_id, std::string(20, '1'), true},
      {admin::is_discord_id, std::string(16, '1'), false},
      {admin::is_discord_id, std::string(21, '1'), false},
      {admin::is_discord_id, std::string(17, '1') + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << "'" << c.text << "'";
}
