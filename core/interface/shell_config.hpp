// The window shell's built-in configuration: identity and version, the
// settings window, and the updater plugin's settings.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/build_settings.hpp"

namespace tovlane {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tovlane";
  int width = 760, height = 640;
  int min_width = 520, min_height = 460;
  bool visible = false;
  // Hidden this long, the window lets its web view and WebKit's helper
  // processes go (0: never); the next show makes them again.
  int release_hidden_after_ms = 120000;
  // Made again for a show, the page has this long to paint before its window
  // appears anyway.
  int reveal_within_ms = 5000;
  // What shows behind the page until it paints, in each palette: the page's
  // own background (the --bg token of app.css), 0xRRGGBB.
  std::uint32_t background_light = 0xECEDEF, background_dark = 0x191816;
  // Whether a first show, too, waits for the page to paint before the window
  // appears (else the window appears at once over the page's background).
  bool first_show_when_painted = false;
};

struct ShellConfig {
  std::string product_name = "Tovlane";
  std::string main_binary_name = "Tovlane";
  std::string identifier = "net.tovlane.app";
  std::string version{DEFAULT_VERSION};
  WindowConfig main_window;
  nlohmann::json plugins;  // {"updater": {"active", "endpoints", "pubkey", ...}}
  std::string update_ca_file;  // empty: the system's certificate store
};

// What a build is made with (CMake settings, compiled into the program's
// main): the version, and where and with which key it updates itself. The
// repository's values leave updates off: the key is a "REPLACE_ME_"
// placeholder until the maintainer builds a release with the real one.
struct BuildSettings {
  std::string version{DEFAULT_VERSION};
  std::string update_base = "https://updates.tovlane.net";
  std::string update_pubkey = "REPLACE_ME_UPDATER_PUBLIC_KEY";
  std::string update_ca_file;  // test builds only: the stand-in's CA
  bool trace_update_window = false;  // test builds only: each page the update window is given, on stderr
};

ShellConfig build_shell_config(const BuildSettings& build = {});

// The updater's public key when it is a real value (a JSON string, not empty,
// not a "REPLACE_ME_" placeholder): this build may update itself.
bool updates_possible(const ShellConfig& config);

}  // namespace tovlane
