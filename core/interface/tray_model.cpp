/*
 * Turns one status snapshot into everything the tray displays. For both the icon and the tooltip,
 * shows_move is asked first whether a storage move takes over; only if not does the status code
 * pick from the tables. The menu takes a separate path: tray_menu builds texts and flags with
 * numeric ids, and tray_entries turns those into the named entries the shell takes. Images are
 * copied once out of the compiled-in table and handed out by reference from then on.
 */
#include "interface/tray_model.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "base/platform_words.hpp"
#include "interface/tray_icon_data.hpp"

namespace tovlane {

namespace {

// Status codes by number: the tables below also cover numbers the supervisor
// never produces (11, anything past 14), which fall into their defaults.
unsigned number_of(StatusCode code) { return static_cast<unsigned>(code); }

struct IconTable {
  std::array<std::string_view, 10> names;
  std::array<std::vector<std::uint8_t>, 10> images;
};

// Built on the first call and kept for the rest of the program, so the references that
// tray_icon_names and tray_icon_png return stay valid. Initialising a local static is thread-safe;
// afterwards the table is only read.
const IconTable& icon_table() {
  static const IconTable table = [] {
    IconTable t;
    // The arrays are indexed unchecked, so kImageCount must not exceed their fixed length of 10.
    for (std::size_t i = 0; i < tray_icon_data::kImageCount; ++i) {
      const auto& image = tray_icon_data::kImages[i];
      t.names[i] = image.name;
      t.images[i].assign(image.bytes, image.bytes + image.size);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view tray_menu_id(std::uint8_t id) { return id < kTrayMenuIds.size() ? kTrayMenuIds[id] : ""; }

// A Moving note shows only under code 9. A Switching note also holds through 10 and 6, so the tray
// keeps one text while the status passes among those three. Any other note leaves the tray to the
// status code.
bool shows_move(const MoveNote& note, StatusCode code) {
  const unsigned n = number_of(code);
  return std::visit(
      [n](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MoveNote::Moving>) {
          return n == 9;
        } else if constexpr (std::is_same_v<T, MoveNote::Switching>) {
          return n == 9 || n == 10 || n == 6;
        } else {
          return false;
        }
      },
      note.value);
}

// update_ready matters only under code 9; code 8 takes the update image regardless. Code 9 with
// update_ready and paper gives "tray-update-paper". Five base names, each with and without the
// suffix, make the ten names of the image table.
std::string tray_icon_name(StatusCode code, bool update_ready, bool paper) {
  std::string name;
  switch (number_of(code)) {
    case 9:
      name = update_ready ? "tray-update" : "tray-running";
      break;
    case 8:
      name = "tray-update";
      break;
    case 10:
      name = "tray-offline";
      break;
    case 12:
    case 14:
      name = "tray-disabled";
      break;
    default:
      name = "tray-stopped";
      break;
  }
  if (paper) name += "-paper";
  return name;
}

std::string tray_icon(const StatusSnapshot& snap) {
  if (shows_move(snap.move_note, snap.code)) return tray_icon_name(StatusCode::Online, false, snap.paper);
  return tray_icon_name(snap.code, snap.update_ready, snap.paper);
}

const std::array<std::string_view, 10>& tray_icon_names() { return icon_table().names; }

const std::vector<std::uint8_t>& tray_icon_png(std::string_view name) {
  const IconTable& table = icon_table();
  // Noted in the same pass that looks for the name. Should the table hold no "tray-offline"
  // either, index 0 stands and the first image is returned.
  std::size_t offline = 0;
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    if (table.names[i] == name) return table.images[i];
    if (table.names[i] == "tray-offline") offline = i;
  }
  return table.images[offline];
}

std::string tray_tooltip(const StatusSnapshot& snap) {
  const std::string name = snap.public_host.empty() ? std::string("Tovlane") : snap.public_host;
  if (shows_move(snap.move_note, snap.code)) {
    // Moving and Switching are the two notes shows_move can accept, so one of these branches
    // returns whenever the outer test passes.
    if (const auto* moving = std::get_if<MoveNote::Moving>(&snap.move_note.value)) {
      return name + " · moving · " + std::to_string(moving->percent) + " %";
    }
    if (const auto* switching = std::get_if<MoveNote::Switching>(&snap.move_note.value)) {
      return "switching to " + switching->label;
    }
  }
  switch (number_of(snap.code)) {
    case 0:
      return "Tovlane is not set up yet — open Settings";
    case 2:
      return "Tovlane Pass cannot be reached — open the log";
    case 4:
      return "Tovlane is missing part of itself — open Settings";
    case 5:
      if (snap.port_note.empty()) return "another program is holding Tovlane's port — open Settings";
      return snap.port_note + " — open Settings";
    case 6:
      return "Tovlane is stopping";
    case 7:
      return "Tovlane is stopped — open Settings";
    case 8:
      return "Updating Tovlane — back in a minute";
    case 9:
      // A ready update hides the address: with both set, the tooltip is the update text and not
      // "host · online".
      if (snap.update_ready) return "Update ready — Settings";
      if (!snap.public_host.empty()) return snap.public_host + " · online";
      return "Tovlane · on " + std::string(platform_words().this_computer);
    case 10:
      return name + " · no connection to the internet";
    case 12:
      return name + " is disabled — open the portal";
    case 13:
      return "Tovlane · token refused by Tovlane Pass";
    case 14:
      return name + " is paused — this version was withdrawn, update in Settings";
    default:  // 1, 3, 11
      return "Tovlane stopped — open the log";
  }
}

TrayItem update_menu_item(const StatusSnapshot& snap) {
  // The order decides: a running installation wins over an update ready to install, and its entry
  // is disabled so it cannot be chosen twice. An update ready to install can be chosen only while
  // the snapshot is quiet.
  if (snap.installing) return {"Installing…", false, 3};
  if (snap.ready_to_install) return {"Install update", snap.quiet, 3};
  // A build without a real update key has nothing to check against.
  return {"Check for updates", snap.updates_possible, 3};
}

// Each item's id must equal its index, because tray_entry looks up the menu id by that number.
// Only the entry for the public address needs a host; the one for this computer is always enabled.
TrayMenu tray_menu(const StatusSnapshot& snap) {
  TrayMenu menu;
  menu.items[0] = {"Open Tovlane", !snap.public_host.empty(), 0};
  menu.items[1] = {"Open on " + std::string(platform_words().this_computer), true, 1};
  menu.items[2] = {snap.update_ready ? "Update available — Settings" : "Settings", true, 2};
  menu.items[3] = update_menu_item(snap);
  menu.items[4] = {"Quit — your address goes offline until you open Tovlane again", true, 4};
  return menu;
}

TrayEntry tray_entry(const TrayItem& item) {
  return TrayEntry{std::string(tray_menu_id(item.id)), item.text, item.enabled};
}

std::vector<TrayEntry> tray_entries(const TrayMenu& menu) {
  std::vector<TrayEntry> entries;
  entries.reserve(menu.items.size());
  for (const auto& item : menu.items) entries.push_back(tray_entry(item));
  return entries;
}

}  // namespace tovlane
