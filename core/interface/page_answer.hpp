// The settings page's answer when the shell asks, before letting a hidden
// window's page go, what it holds: JSON text {"holds": bool, "screen": text,
// "painted": bool} from the page's own script. The page is outside input:
// anything but a plain "holds nothing" counts as holding something, and only
// a screen name of a few plain characters is taken.
#pragma once

#include <string>
#include <string_view>

namespace tovlane {

struct PageAnswer {
  bool holds = true;      // the owner would lose something were the page made afresh
  bool painted = false;   // the page has painted the application's state
  std::string screen;     // the screen it shows, empty when not told
};

PageAnswer read_page_answer(std::string_view text);

}  // namespace tovlane
