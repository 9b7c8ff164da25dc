#include "app/paths.hpp"

#include <cstdlib>

#include "base/files.hpp"

namespace tovlane {

AppPaths AppPaths::derive(const std::string& home, const std::string& exe_dir) {
  AppPaths p;
  p.root = join_path(join_path(join_path(home, "Library"), "Application Support"), "Tovlane");
  p.data = join_path(p.root, "data");
  p.scratch = join_path(p.root, "scratch");
  p.state = join_path(p.root, "state");
  p.logs = join_path(p.root, "logs");
  p.config_file = join_path(p.root, "config.json");
  p.capture = join_path(join_path(home, "Movies"), "tovlane");
  p.downloads = join_path(home, "Downloads");
  p.exe_dir = exe_dir;
  return p;
}

std::expected<AppPaths, std::string> AppPaths::from_home(const std::expected<std::string, std::string>& exe) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected("HOME is not set; this app needs a user home");
  if (!exe) return std::unexpected(exe.error());
  const auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::unexpected("the executable has no folder");
  return derive(home, slash == 0 ? "/" : exe->substr(0, slash));
}

}  // namespace tovlane
