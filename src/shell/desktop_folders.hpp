// Where the desktop keeps the user's data, videos and downloads: the XDG base
// folder (XDG_DATA_HOME) and the user folders of ~/.config/user-dirs.dirs
// (XDG_VIDEOS_DIR, XDG_DOWNLOAD_DIR), as GLib reads them. A folder the
// desktop leaves unset comes back empty; the application's folders are
// derived from these (AppPaths).
#pragma once

#include "app/paths.hpp"

namespace tovlane {

// GLib reads the settings once per process and keeps them.
DesktopFolders read_desktop_folders();

}  // namespace tovlane
