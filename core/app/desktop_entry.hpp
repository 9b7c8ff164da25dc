// The application folder's desktop entry, "tovlane.desktop", through which a
// launcher opens Tovlane. Its Exec and Icon must be absolute paths, and a
// release is unpacked (and later swapped by an update) wherever the owner
// keeps it, so start-up writes the entry again whenever the folder it names is
// not the folder the program runs from.
#pragma once

#include <expected>
#include <string>

namespace tovlane {

inline constexpr const char* DESKTOP_ENTRY_NAME = "tovlane.desktop";

// The entry's text for an application folder (absolute, without a trailing
// "/"): its program in Exec as one quoted argument, its icon, the window's class.
std::string desktop_entry_text(const std::string& folder);

// Makes the folder's entry hold `desktop_entry_text(folder)`, replacing it in
// one step and keeping its mode; an entry that already does, and a folder
// without one, are left alone, and so is the entry of a folder whose path is
// not UTF-8 (no launcher could read it), with a sentence saying so. True
// when it was written; the sentence says why it was not.
std::expected<bool, std::string> refresh_desktop_entry(const std::string& folder);

}  // namespace tovlane
