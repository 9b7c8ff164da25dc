// The application's folders, derived once from HOME and the running executable.
// Deriving creates nothing; start-up creates the folders.
#pragma once

#include <expected>
#include <string>

namespace tovlane {

struct AppPaths {
  std::string root;         // HOME/Library/Application Support/Tovlane
  std::string data;         // root/data
  std::string scratch;      // root/scratch
  std::string state;        // root/state
  std::string logs;         // root/logs
  std::string config_file;  // root/config.json
  std::string capture;      // HOME/Movies/tovlane
  std::string downloads;    // HOME/Downloads
  std::string exe_dir;      // the folder of the running executable

  // Reads HOME; `executable` is this process's executable path as the
  // platform found it (or why it could not).
  static std::expected<AppPaths, std::string> from_home(const std::expected<std::string, std::string>& executable);
  // The same derivation from given values (HOME is used unchanged).
  static AppPaths derive(const std::string& home, const std::string& exe_dir);
};

}  // namespace tovlane
