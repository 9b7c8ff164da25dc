// What the tray shows for a status snapshot: the icon name and its PNG image,
// the tooltip, and the five menu entries with their texts and enabled flags.
// Pure functions of the snapshot; the images are drawn at build time and
// compiled into the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "interface/shell_api.hpp"
#include "supervision/status.hpp"

namespace tovlane {

// One menu entry; `id` is its position in the menu (0 to 4).
struct TrayItem {
  std::string text;
  bool enabled = true;
  std::uint8_t id = 0;
  bool operator==(const TrayItem&) const = default;
};

// The five entries in menu order: open, open-local, settings, update, quit.
struct TrayMenu {
  std::array<TrayItem, 5> items;
  bool operator==(const TrayMenu&) const = default;
};

// The tray's menu ids by entry position.
inline constexpr std::array<std::string_view, 5> kTrayMenuIds = {"open", "open-local", "settings", "update", "quit"};

// The menu id of an entry position; empty for a position past the menu.
std::string_view tray_menu_id(std::uint8_t id);

// Whether the storage move's note takes over the tray (icon and tooltip).
bool shows_move(const MoveNote& note, StatusCode code);

// "tray-running", "tray-update", "tray-offline", "tray-stopped" or
// "tray-disabled", with "-paper" appended for a dark menu bar.
std::string tray_icon_name(StatusCode code, bool update_ready, bool paper);

// The icon for a snapshot; while the move shows, it counts as running with no update.
std::string tray_icon(const StatusSnapshot& snap);

// The PNG bytes of an icon name; a name not known gets the "tray-offline" image.
const std::vector<std::uint8_t>& tray_icon_png(std::string_view name);

// The ten icon names that have an image of their own.
const std::array<std::string_view, 10>& tray_icon_names();

std::string tray_tooltip(const StatusSnapshot& snap);

// The "update" entry (id 3).
TrayItem update_menu_item(const StatusSnapshot& snap);

TrayMenu tray_menu(const StatusSnapshot& snap);

// The entries as the shell's tray takes them (ids by name).
TrayEntry tray_entry(const TrayItem& item);
std::vector<TrayEntry> tray_entries(const TrayMenu& menu);

}  // namespace tovlane
