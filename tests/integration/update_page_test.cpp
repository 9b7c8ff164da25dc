// The update page (the built-in update.html, update.js and styles) in the
// real shell: each phase is painted from the window's fragment alone, a new
// fragment repaints without a reload, and a line holding markup is shown as
// text. A probe script, added after the page's own script, reports what the
// page shows. Runs in a virtual display (run_gui_test.sh); skips where WebKit
// cannot show a page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "interface/assets.hpp"
#include "interface/shell_config.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/webkit_api.hpp"
#include "support/gui_pump.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using nlohmann::json;
using fakes::bytes_of;
using fakes::pump_until;

namespace {

// Set by main before the tests run; the fixture skips on false and gives the error text as the
// reason.
bool g_display = false;
std::string g_display_error;

// Reads computed styles and real widths, so it reports what is rendered. The share is span width
// over bar width to two decimals: 105 of 328 pixels gives 0.32, and a hidden bar gives 0. The zero
// timeout lets all hashchange listeners, the page's included, finish before the report. "loaded"
// is sent once per document load.
constexpr std::string_view PROBE_JS = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const card = document.getElementById("card");
  const line = document.getElementById("line");
  const bar = card.querySelector(".bar");
  const span = bar.querySelector("span");
  const shown = () => {
    const whole = bar.getBoundingClientRect().width;
    return {
      hash: location.hash,
      phase: card.dataset.phase,
      text: line.textContent,
      elements: line.children.length,
      colour: getComputedStyle(line).color,
      bar: getComputedStyle(bar).display,
      share: whole > 0 ? Math.round((span.getBoundingClientRect().width / whole) * 100) / 100 : 0,
      fill: getComputedStyle(span).backgroundColor,
      moving: getComputedStyle(span).animationName !== "none",
    };
  };
  T.invoke("report", { what: "loaded", data: shown() });
  window.addEventListener("hashchange", () => setTimeout(() => T.invoke("report", { what: "painted", data: shown() }), 0));
})();
)JS";

// The built-in assets, with the probe after the page's own script.
struct ProbedAssets {
  ProbedAssets() {
    const Asset* page = find_asset(asset_table(), "/update.html");
    html = std::string(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
    const std::string own = "<script src=\"update.js\"></script>";
    // Plain scripts run in document order, so the probe starts after update.js. The tag must occur
    // in the page exactly as written here; otherwise the search finds nothing and replace throws.
    html.replace(html.find(own), own.size(), own + "\n<script src=\"probe.js\"></script>");
    for (const Asset& a : asset_table()) {
      // The original page is left out so that its key occurs once, with the changed text.
      if (a.key != "/update.html") table.push_back(a);
    }
    table.push_back({"/update.html", "text/html", bytes_of(html)});
    table.push_back({"/probe.js", "text/javascript", bytes_of(PROBE_JS)});
  }
  std::string html;
  std::vector<Asset> table;
};

class UpdatePage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_display) GTEST_SKIP() << "no display here: " << g_display_error;
    if (auto api = webkit_api(); !api) GTEST_SKIP() << api.error();
    ShellHandlers h;
    // Each command is answered with null, but only reports from the update window are stored. The
    // handler points at the fixture, which is why TearDown destroys the shell first.
    h.command = [this](std::string label, std::string name, json args, Reply reply) {
      if (label == "update" && name == "report") reports.push_back(args);
      reply(nullptr);
    };
    shell = std::make_unique<GtkShell>(build_shell_config(), assets.table, std::move(h));
  }
  void TearDown() override {
    shell.reset();
    fakes::pump_for(50ms);
  }

  // What the page reported last for the fragment, once it did.
  std::optional<json> shown(const std::string& fragment) {
    // Reports are matched by the raw, still percent-encoded fragment. Each case therefore needs a
    // fragment of its own, or an earlier report would end the wait at once.
    pump_until([&] {
      for (const auto& r : reports)
        if (r["data"]["hash"] == "#" + fragment) return true;
      return false;
    }, 30s);
    // Searched from the end, so the newest report for the fragment wins. After 30 seconds without
    // one the result is empty.
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if ((*it)["data"]["hash"] == "#" + fragment) return (*it)["data"];
    return std::nullopt;
  }
  int loads() const {
    int n = 0;
    // A comparison adds 1 or 0, so this counts page loads and leaves repaints out.
    for (const auto& r : reports) n += r["what"] == "loaded";
    return n;
  }

  ProbedAssets assets;
  std::unique_ptr<GtkShell> shell;
  std::vector<json> reports;
};

TEST_F(UpdatePage, PaintsEachPhaseFromItsFragmentAsPlainText) {
  // Written as getComputedStyle returns colours, spaces included, since they are compared as text.
  constexpr auto AMBER = "rgb(217, 142, 18)", GREEN = "rgb(14, 124, 79)", RED = "rgb(179, 38, 30)",
                 MUTED = "rgb(91, 95, 103)";
  struct Case {
    std::string fragment;
    std::string phase, text;
    double share;       // of the bar the span covers
    std::string fill;   // the span's colour ("" when none matters)
    bool moving;
    std::string bar;    // its display
    std::string colour;  // the line's
  };
  // The unknown phase "later" must leave phase and text empty although a line is given. In the
  // failed case "%26amp%3B" is decoded once, to a literal "&amp;", and the tags stay visible
  // characters. Its share is 0 because the bar is hidden and has no width.
  const Case cases[] = {
      {"s=installing&l=Updating%20to%200.9.20%20%C2%B7%20restarting", "installing",
       "Updating to 0.9.20 \u00b7 restarting", 0.32, AMBER, true, "block", MUTED},
      {"s=starting", "starting", "", 0.32, AMBER, true, "block", MUTED},
      {"s=done&l=Updated%20to%200.9.20", "done", "Updated to 0.9.20", 1.0, GREEN, false, "block", MUTED},
      {"s=later&l=something%20new", "", "", 0.0, "", false, "block", MUTED},
      {"s=failed&l=%3Cb%3E0.9.20%3C%2Fb%3E%20%26amp%3B%20%3Cimg%20src%3Dx%3E", "failed",
       "<b>0.9.20</b> &amp; <img src=x>", 0.0, "", false, "none", RED},
  };
  for (const auto& c : cases) {
    // The same label is used for each case, so later calls reach the window that is already open
    // and change only its fragment.
    ASSERT_TRUE(shell->window_open("update", "update.html#" + c.fragment, "Tovlane", 360, 176));
    const auto s = shown(c.fragment);
    ASSERT_TRUE(s.has_value()) << c.fragment;
    EXPECT_EQ((*s)["phase"], c.phase) << c.fragment;
    EXPECT_EQ((*s)["text"], c.text) << c.fragment;
    // Zero child elements shows that the line was set as text; parsed markup would have added
    // some.
    EXPECT_EQ((*s)["elements"], 0) << c.fragment;
    // The tolerance absorbs the rounding of pixel widths: for 0.32, values from 0.30 to 0.34 pass.
    EXPECT_NEAR((*s)["share"].get<double>(), c.share, 0.02) << c.fragment;
    if (!c.fill.empty()) {
      EXPECT_EQ((*s)["fill"], c.fill) << c.fragment;
    }
    EXPECT_EQ((*s)["moving"], c.moving) << c.fragment;
    EXPECT_EQ((*s)["bar"], c.bar) << c.fragment;
    EXPECT_EQ((*s)["colour"], c.colour) << c.fragment;
  }
  // The first case loads the page; the other four must arrive as fragment changes.
  EXPECT_EQ(loads(), 1) << "each new fragment repaints the page without a reload";
}

}  // namespace

// A main of its own, because the display has to be opened once before the tests. A failure there
// is kept, not fatal: the tests then skip and the run goes on.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto opened = GtkShell::open_display()) {
    g_display = true;
  } else {
    g_display_error = opened.error();
  }
  return RUN_ALL_TESTS();
}
