/*
 * Checks which page commands a capability grants to which window, and how capability JSON is
 * turned down. A PermissionSet comes either from default_permissions() or from
 * PermissionSet::parse(), and both give a result that must be tested for success before it is
 * used. The tests then ask allowed() with a window label, a command and the page's URL, and all
 * three have to fit for a yes. Refused JSON yields an error text instead of a set.
 */
#include "interface/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "interface/assets.hpp"

using namespace tovlane;

namespace {
constexpr std::string_view PAGE = "tovlane://app/index.html";
}

TEST(Permissions, BuiltInCapabilityGrantsTheSettingsWindowItsGroupsAndNothingMore) {
  auto set = default_permissions();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->windows(), std::vector<std::string>{"main"});
  // The total is the sum of the groups below, 8+4+5+22+8+1+12+4+29 = 93, so a changed grant means
  // changing both numbers.
  EXPECT_EQ(set->commands().size(), 93u);
  std::map<std::string, int> per_group;
  // Counts by the part before the first dot: "event.listen" adds one to "event". A new key starts
  // at 0, so a group that is not expected shows up as an extra entry and fails the comparison.
  for (const std::string& c : set->commands()) ++per_group[c.substr(0, c.find('.'))];
  const std::map<std::string, int> expected{{"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},  {"path", 8},
                                            {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 29}};
  EXPECT_EQ(per_group, expected);
}

TEST(Permissions, AllowedOnlyForTheGrantedWindowOnLocalPages) {
  auto set = default_permissions();
  ASSERT_TRUE(set) << set.error();
  struct Case {
    std::string_view label, command, url;
    bool allowed;
  };
  // Each refused row differs from a granted one in label, command or URL, so a failure points at
  // the check that let it through. The "#x" row shows that a fragment does not make a page
  // foreign.
  const Case cases[] = {
      {"main", "event.listen", PAGE, true},
      {"main", "event.unlisten", "tovlane://app/index.html#x", true},
      {"main", "window.start_dragging", PAGE, true},
      {"main", "window.internal_toggle_maximize", PAGE, true},
      {"main", "window.is_visible", PAGE, true},
      // the update window is granted nothing
      {"update", "event.listen", "tovlane://app/update.html", false},
      {"update", "window.start_dragging", "tovlane://app/update.html", false},
      // a label is matched exactly
      {"Main", "event.listen", PAGE, false},
      {"", "event.listen", PAGE, false},
      // nothing that changes a window, nothing of the plugins
      {"main", "window.set_size", PAGE, false},
      {"main", "window.close", PAGE, false},
      {"main", "window.hide", PAGE, false},
      {"main", "opener.open_url", PAGE, false},
      {"main", "notification.notify", PAGE, false},
      {"main", "dialog.open", PAGE, false},
      {"main", "updater.check", PAGE, false},
      {"main", "", PAGE, false},
      // remote or look-alike pages
      {"main", "event.listen", "https://example.com/", false},
      {"main", "event.listen", "tovlane://app.example.com/index.html", false},
      {"main", "event.listen", "tovlane://evil/index.html", false},
      {"main", "event.listen", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(set->allowed(c.label, c.command, c.url), c.allowed) << c.label << " " << c.command << " " << c.url;
}

// The default window group brings queries such as window.is_focused to both listed windows, but
// neither dragging nor commands of another group such as event.listen.
TEST(Permissions, StartDraggingNeedsItsOwnGrant) {
  auto set = PermissionSet::parse(
      R"({"identifier":"x","windows":["main","other"],"local":true,"permissions":["core:window:default"]})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_FALSE(set->allowed("main", "window.start_dragging", PAGE));
  EXPECT_TRUE(set->allowed("other", "window.is_focused", PAGE));
  EXPECT_FALSE(set->allowed("other", "event.listen", PAGE));
}

TEST(Permissions, MalformedCapabilitiesAreRefusedWithASentence) {
  struct Case {
    const char* json;
    const char* says;
  };
  // The last row also lacks "windows", yet the error has to name the misspelt key, which tells the
  // writer more than a missing one would. Leaving out "local" is refused just as false is, so it
  // has no silent default.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"windows":["main"],"local":true,"permissions":[]})", "\"identifier\""},
      {R"({"identifier":"d","local":true,"permissions":[]})", "needs \"windows\""},
      {R"({"identifier":"d","windows":["main"],"local":true})", "needs \"permissions\""},
      {R"({"identifier":"d","windows":"main","local":true,"permissions":[]})", "\"windows\" must be a list"},
      {R"({"identifier":"d","windows":[""],"local":true,"permissions":[]})", "not empty"},
      {R"({"identifier":"d","windows":["main"],"local":false,"permissions":[]})", "remote pages"},
      {R"({"identifier":"d","windows":["main"],"permissions":[]})", "\"local\""},
      {R"({"identifier":"d","windows":["main"],"local":true,"permissions":["core:window:allow-set-size"]})",
       "unknown permission \"core:window:allow-set-size\""},
      {R"({"identifier":"d","windows":["main"],"local":true,"permissions":[7]})", "\"permissions\" must be a list"},
      {R"({"identifier":"d","window":["main"],"local":true,"permissions":[]})", "unknown key \"window\""},
  };
  for (const Case& c : cases) {
    auto set = PermissionSet::parse(c.json);
    ASSERT_FALSE(set) << c.json;
    // Only a fragment of the sentence is compared, so its wording can change as long as it still
    // names the culprit.
    EXPECT_NE(set.error().find(c.says), std::string::npos) << c.json << " -> " << set.error();
  }
}
