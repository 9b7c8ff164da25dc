// The application's folders, derived once from HOME, the desktop's own
// folders and the running executable. Deriving creates nothing; start-up
// creates the folders.
#pragma once

#include <expected>
#include <string>

namespace tovlane {

// The desktop's folders the application's own sit in, as the platform side
// reads them (the XDG base and user folders). One that is empty or not an
// absolute path counts as unset, and the conventional folder under HOME
// stands in for it.
struct DesktopFolders {
  std::string data_home;  // the user's data folder: HOME/.local/share
  std::string videos;     // the videos folder: HOME/Videos
  std::string downloads;  // the download folder: HOME/Downloads
};

struct AppPaths {
  std::string root;         // data_home/Tovlane
  std::string data;         // root/data
  std::string scratch;      // root/scratch
  std::string state;        // root/state
  std::string logs;         // root/logs
  std::string config_file;  // root/config.json
  std::string capture;      // videos/tovlane
  std::string downloads;    // the download folder
  std::string exe_dir;      // the folder of the running executable

  // Reads HOME; `executable` is this process's executable path as the
  // platform found it (or why it could not). Refuses a HOME that is unset,
  // empty or relative, and a data folder whose path is not UTF-8.
  static std::expected<AppPaths, std::string> from_home(const DesktopFolders& desktop,
                                                        const std::expected<std::string, std::string>& executable);
  // The same derivation from given values (HOME is used unchanged).
  static AppPaths derive(const std::string& home, const std::string& exe_dir, const DesktopFolders& desktop = {});
};

}  // namespace tovlane
