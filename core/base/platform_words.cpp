/*
 * One constant table feeds both readers: platform_words picks a row by index, and
 * platform_words_json turns each row into a JSON member keyed by the row's name.
 */
#include "base/platform_words.hpp"

#include <nlohmann/json.hpp>

namespace tovlane {
namespace {

// The Mac's and Windows' words are those their builds are written in (the
// Mac's log says "Credential Manager" as well).
constexpr PlatformWords TABLE[] = {
    {"macos", "this Mac", "the menubar", "the Keychain", "Credential Manager", "macOS"},
    {"windows", "this PC", "the tray", "Windows Credential Manager", "Credential Manager", "Windows"},
    {"linux", "this computer", "the tray", "the keyring", "the keyring", "the system"},
};

}  // namespace

// The enum's value is the row's index, so the rows must stay in the order of Os: Windows is 1 and
// picks the second row.
const PlatformWords& platform_words(Os os) { return TABLE[static_cast<int>(os)]; }

std::string capitalized(std::string_view word) {
  std::string out(word);
  // Only ASCII a to z is changed; a word starting otherwise comes back as it was.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string platform_words_json() {
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto& row : TABLE) {
    table[std::string(row.name)] = {{"this_computer", row.this_computer},
                                    {"tray", row.tray},
                                    {"key_store", row.key_store},
                                    {"key_store_log", row.key_store_log},
                                    {"system", row.system}};
  }
  return table.dump();
}

}  // namespace tovlane
