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

  // Reads HOME and the executable's path of this process.
  static std::expected<AppPaths, std::string> from_home();
  // The same derivation from given values (HOME is used unchanged).
  static AppPaths derive(const std::string& home, const std::string& exe_dir);
};

// Joins two path pieces with "/".
std::string join_path(const std::string& a, const std::string& b);

// Creates a folder and its missing parents with mode 0777 (the umask applies).
std::expected<void, std::string> make_dirs(const std::string& path);

// The system's description of an errno value.
std::string errno_text(int err);

}  // namespace tovlane
