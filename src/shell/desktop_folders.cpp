/*
 * Copies the folder paths GLib owns into strings of the caller's own.
 */
#include "shell/desktop_folders.hpp"

#include <glib.h>

namespace tovlane {
namespace {

// A std::string must not be built from null, which GLib returns for an unset user folder.
std::string text_of(const char* folder) { return folder != nullptr ? folder : ""; }

}  // namespace

DesktopFolders read_desktop_folders() {
  return DesktopFolders{
      .data_home = text_of(g_get_user_data_dir()),
      .videos = text_of(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS)),
      .downloads = text_of(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)),
  };
}

}  // namespace tovlane
