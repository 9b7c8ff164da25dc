/*
 * Checks how a status snapshot turns into what the tray displays: icon name, tooltip text, menu
 * entries and icon image. The helpers build a snapshot from a bare status number, a test sets the
 * fields it cares about, and the tray functions are compared with literal expected values.
 * Snapshots are local to each test, so no test depends on another having run. Several tests set
 * competing fields at once to pin which one wins, such as a move note over a ready update.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "interface/tray_model.hpp"
#include "supervision/status.hpp"

using namespace tovlane;

namespace {

// The cast lets the tables pass numbers beyond the 0 to 14 the loops cover, such as 99 and 200, to
// pin what an unrecognised code falls back to.
StatusCode code_of(unsigned n) { return static_cast<StatusCode>(n); }

// Sets the code and host alone; the other fields keep their defaults. Tests lean on those:
// MenuEntries expects an enabled update check from a bare snapshot, so updates must be possible by
// default.
StatusSnapshot snapshot(unsigned code, std::string host = "") {
  StatusSnapshot s;
  s.code = code_of(code);
  s.public_host = std::move(host);
  return s;
}

MoveNote moving(std::uint64_t percent) { return MoveNote{MoveNote::Moving{percent}}; }
MoveNote switching(std::string label) { return MoveNote{MoveNote::Switching{std::move(label)}}; }

}  // namespace

TEST(TrayModel, IconNameByCodeUpdateAndPaper) {
  struct Case {
    unsigned code;
    bool update;
    const char* name;
  };
  // The update flag matters at code 9 alone: it turns tray-running into tray-update. Code 8 shows
  // the update icon either way, while 10 and 14 keep their own icon even with the flag set. The
  // last row shows an unknown code ending as tray-stopped.
  const std::vector<Case> cases = {
      {9, false, "tray-running"}, {9, true, "tray-update"},     {8, false, "tray-update"},
      {8, true, "tray-update"},   {10, true, "tray-offline"},   {12, false, "tray-disabled"},
      {14, true, "tray-disabled"}, {0, false, "tray-stopped"},  {1, false, "tray-stopped"},
      {5, false, "tray-stopped"}, {6, true, "tray-stopped"},    {7, false, "tray-stopped"},
      {11, false, "tray-stopped"}, {13, false, "tray-stopped"}, {200, true, "tray-stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + (c.update ? " with update" : ""));
    EXPECT_EQ(tray_icon_name(code_of(c.code), c.update, false), c.name);
    EXPECT_EQ(tray_icon_name(code_of(c.code), c.update, true), std::string(c.name) + "-paper");
  }
}

TEST(TrayModel, ShowsMoveOnlyAtItsCodes) {
  for (unsigned code = 0; code <= 14; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    EXPECT_FALSE(shows_move(MoveNote{}, code_of(code)));
    EXPECT_EQ(shows_move(moving(5), code_of(code)), code == 9);
    // A switch shows at more codes than a copy, 6 and 10 as well as 9, so it stays visible while
    // the server stops or is offline.
    EXPECT_EQ(shows_move(switching("B2"), code_of(code)), code == 9 || code == 10 || code == 6);
  }
}

TEST(TrayModel, TooltipByCode) {
  struct Case {
    unsigned code;
    const char* host;
    const char* tooltip;
  };
  // A host replaces the product name at 9, 10, 12 and 14. Codes 2 and 13 are given a host to show
  // that their text ignores it, and 99 gets the same text as 1, 3 and 11.
  const std::vector<Case> cases = {
      {0, "", "Tovlane is not set up yet — open Settings"},
      {1, "", "Tovlane stopped — open the log"},
      {2, "a.example", "Tovlane Pass cannot be reached — open the log"},
      {3, "", "Tovlane stopped — open the log"},
      {4, "", "Tovlane is missing part of itself — open Settings"},
      {5, "", "another program is holding Tovlane's port — open Settings"},
      {6, "", "Tovlane is stopping"},
      {7, "", "Tovlane is stopped — open Settings"},
      {8, "", "Updating Tovlane — back in a minute"},
      {9, "", "Tovlane · on this computer"},
      {9, "clips.example.net", "clips.example.net · online"},
      {10, "", "Tovlane · no connection to the internet"},
      {10, "clips.example.net", "clips.example.net · no connection to the internet"},
      {11, "", "Tovlane stopped — open the log"},
      {12, "", "Tovlane is disabled — open the portal"},
      {12, "clips.example.net", "clips.example.net is disabled — open the portal"},
      {13, "clips.example.net", "Tovlane · token refused by Tovlane Pass"},
      {14, "", "Tovlane is paused — this version was withdrawn, update in Settings"},
      {14, "clips.example.net", "clips.example.net is paused — this version was withdrawn, update in Settings"},
      {99, "", "Tovlane stopped — open the log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " host '" + c.host + "'");
    EXPECT_EQ(tray_tooltip(snapshot(c.code, c.host)), c.tooltip);
  }
}

TEST(TrayModel, TooltipPortNoteAndUpdateReady) {
  auto port = snapshot(5);
  // The note replaces the first half of the code 5 tooltip; the ending that points to Settings is
  // still added.
  port.port_note = "node (pid 412) is holding port 4410";
  EXPECT_EQ(tray_tooltip(port), "node (pid 412) is holding port 4410 — open Settings");

  auto ready = snapshot(9, "clips.example.net");
  // A ready update outranks the host, which would otherwise give "clips.example.net · online". It
  // also rewords the Settings entry at index 2, not the update entry at index 3.
  ready.update_ready = true;
  EXPECT_EQ(tray_tooltip(ready), "Update ready — Settings");
  EXPECT_EQ(tray_icon(ready), "tray-update");
  EXPECT_EQ(tray_menu(ready).items[2].text, "Update available — Settings");

  // The update flag changes only the running code's tooltip.
  auto offline = snapshot(10);
  offline.update_ready = true;
  EXPECT_EQ(tray_tooltip(offline), "Tovlane · no connection to the internet");
}

TEST(TrayModel, MoveTakesOverIconAndTooltip) {
  // A copy under way while an update is ready: the update mark stays away.
  auto copy = snapshot(9);
  copy.move_note = moving(42);
  copy.update_ready = true;
  EXPECT_EQ(tray_tooltip(copy), "Tovlane · moving · 42 %");
  EXPECT_EQ(tray_icon(copy), "tray-running");
  copy.public_host = "clips.example.net";
  EXPECT_EQ(tray_tooltip(copy), "clips.example.net · moving · 42 %");

  // A copy note while the server is offline does not show.
  auto copy_offline = snapshot(10);
  copy_offline.move_note = moving(42);
  EXPECT_EQ(tray_tooltip(copy_offline), "Tovlane · no connection to the internet");
  EXPECT_EQ(tray_icon(copy_offline), "tray-offline");

  for (unsigned code : {6u, 9u, 10u}) {
    SCOPED_TRACE("code " + std::to_string(code));
    auto sw = snapshot(code, "clips.example.net");
    // A switch note drops the host from the tooltip and forces the running icon, even at 6 and 10,
    // which otherwise give tray-stopped and tray-offline. The paper suffix is still appended.
    sw.move_note = switching("Amazon S3");
    sw.paper = true;
    EXPECT_EQ(tray_tooltip(sw), "switching to Amazon S3");
    EXPECT_EQ(tray_icon(sw), "tray-running-paper");
  }
  auto sw_stopped = snapshot(7);
  sw_stopped.move_note = switching("Amazon S3");
  EXPECT_EQ(tray_tooltip(sw_stopped), "Tovlane is stopped — open Settings");
  EXPECT_EQ(tray_icon(sw_stopped), "tray-stopped");
}

TEST(TrayModel, IconOfSnapshotFollowsPaper) {
  auto dark = snapshot(12);
  dark.paper = true;
  EXPECT_EQ(tray_icon(dark), "tray-disabled-paper");
  EXPECT_EQ(tray_icon(snapshot(13)), "tray-stopped");
}

TEST(TrayModel, UpdateItem) {
  struct Case {
    bool installing, ready, quiet;
    const char* text;
    bool enabled;
    bool possible = true;  // the build carries a real update key
  };
  // Installing wins over ready. A ready update can be clicked only when quiet is also set, whereas
  // the plain check ignores quiet. Rows with five values leave possible at true.
  const std::vector<Case> cases = {
      {false, false, false, "Check for updates", true},
      {false, false, true, "Check for updates", true},
      {false, true, false, "Install update", false},
      {false, true, true, "Install update", true},
      {true, false, true, "Installing…", false},
      {true, true, true, "Installing…", false},
      // A build that cannot update offers no check, as its page offers none.
      {false, false, false, "Check for updates", false, false},
      {false, false, true, "Check for updates", false, false},
  };
  for (const auto& c : cases) {
    auto s = snapshot(9);
    s.installing = c.installing;
    s.ready_to_install = c.ready;
    s.quiet = c.quiet;
    s.updates_possible = c.possible;
    SCOPED_TRACE(c.text);
    // The 3 is the entry's number and equals its index in the menu, which the next check relies
    // on.
    EXPECT_EQ(update_menu_item(s), (TrayItem{c.text, c.enabled, 3}));
    EXPECT_EQ(tray_menu(s).items[3], update_menu_item(s));
  }
}

TEST(TrayModel, MenuEntries) {
  const TrayMenu plain = tray_menu(snapshot(7));
  // Without a host the first entry is disabled, as there is no public address to open; the local
  // entry stays enabled even at code 7.
  const std::vector<TrayItem> expected = {
      {"Open Tovlane", false, 0},
      {"Open on this computer", true, 1},
      {"Settings", true, 2},
      {"Check for updates", true, 3},
      {"Quit — your address goes offline until you open Tovlane again", true, 4},
  };
  // Must stop the test on a mismatch, because the loop below indexes both lists up to the expected
  // size.
  ASSERT_EQ(plain.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(plain.items[i], expected[i]) << "entry " << i;

  EXPECT_TRUE(tray_menu(snapshot(10, "clips.example.net")).items[0].enabled);

  const auto entries = tray_entries(tray_menu(snapshot(9, "clips.example.net")));
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::string> ids = {"open", "open-local", "settings", "update", "quit"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(entries[i].id, ids[i]);
  EXPECT_EQ(entries[0].text, "Open Tovlane");
  EXPECT_TRUE(entries[0].enabled);
  // The entries are numbered 0 to 4, so 5 is the first number past the end and gives an empty id.
  EXPECT_EQ(tray_menu_id(5), "");
}

TEST(TrayModel, IconImagesByName) {
  // Equal images collapse into one element, so two names sharing the same bytes would lower the
  // count checked after the loop.
  std::set<std::vector<std::uint8_t>> distinct;
  for (const auto name : tray_icon_names()) {
    SCOPED_TRACE(std::string(name));
    const auto& png = tray_icon_png(name);
    ASSERT_GT(png.size(), 8u);
    distinct.insert(png);
  }
  EXPECT_EQ(distinct.size(), 10u) << "every icon name has an image of its own";

  // Every name the model can choose has its image.
  for (unsigned code = 0; code <= 14; ++code) {
    for (const bool paper : {false, true}) {
      const auto name = tray_icon_name(code_of(code), true, paper);
      bool found = false;
      for (const auto known : tray_icon_names()) found = found || known == name;
      EXPECT_TRUE(found) << name;
    }
  }

  EXPECT_EQ(tray_icon_png("tray-unknown"), tray_icon_png("tray-offline"));
  EXPECT_EQ(tray_icon_png(""), tray_icon_png("tray-offline"));
  // Unknown names fall back to the tray-offline image, so a difference here proves the paper name
  // was really found.
  EXPECT_NE(tray_icon_png("tray-offline-paper"), tray_icon_png("tray-offline"));
}
