// The front-end files built into the program: every file under ui/, embedded
// at build time, looked up by key (the file's path below ui/ with a leading
// "/", as a page names it from the root of the served pages), and the two
// fonts with their licence under /fonts/, taken from their npm packages. Also the
// capability file that grants the settings window the shell's own commands.
// Nothing of either is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace tovlane {

struct Asset {
  std::string_view key, mime;
  std::span<const unsigned char> bytes;
};

// The address every app page is served under; an asset's key follows it
// without its leading "/" ("tovlane://app/index.html").
inline constexpr std::string_view APP_PAGE_ROOT = "tovlane://app/";

// Every embedded front-end file, sorted by key. The table lives as long as
// the program.
std::span<const Asset> asset_table();

// capabilities/default.json as it was at build time.
std::string_view default_capability_text();

// The entry of `table` with exactly this key, or nullptr.
inline const Asset* find_asset(std::span<const Asset> table, std::string_view key) {
  for (const Asset& a : table)
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace tovlane
