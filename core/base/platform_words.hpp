// The words that name the platform in what the application shows, notifies,
// logs and writes ("this Mac", "this PC", "this computer"; the menubar or the
// tray; the Keychain, Credential Manager or the keyring): one table with a
// row per platform this code speaks for, and the row of this build. The
// settings page is handed the same table by the shell.
#pragma once

#include <string>
#include <string_view>

namespace tovlane {

// The operating systems this code speaks for.
enum class Os { Mac, Windows, Linux };

// The platform this build runs on.
inline constexpr Os THIS_OS = Os::Linux;

struct PlatformWords {
  std::string_view name;           // what the page is told: "macos", "windows", "linux"
  std::string_view this_computer;  // "this Mac", "this PC", "this computer"
  std::string_view tray;           // where the icon lives: "the menubar", "the tray"
  std::string_view key_store;      // "the Keychain", "Windows Credential Manager", "the keyring"
  std::string_view key_store_log;  // the log's name for it: "Credential Manager", "the keyring"
  std::string_view system;         // who ends the app or refuses to keep it awake: "macOS", "Windows", "the system"
  bool operator==(const PlatformWords&) const = default;
};

// A platform's row; this build's when none is named.
const PlatformWords& platform_words(Os os = THIS_OS);

// A word at the start of a sentence or as a label: its first letter upper case.
std::string capitalized(std::string_view word);

// The table as the page reads it: a JSON object with a member per platform
// name, each holding that platform's words under the field names above.
std::string platform_words_json();

}  // namespace tovlane
