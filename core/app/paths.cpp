#include "app/paths.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

// The desktop's folder when it names one, else the conventional one under HOME.
std::string desktop_or(const std::string& folder, const std::string& home, const std::string& conventional) {
  // An empty string does not start with "/" either, so unset and relative values share one
  // fallback.
  return folder.starts_with('/') ? folder : join_path(home, conventional);
}

}  // namespace

AppPaths AppPaths::derive(const std::string& home, const std::string& exe_dir, const DesktopFolders& desktop) {
  AppPaths p;
  p.root = join_path(desktop_or(desktop.data_home, home, ".local/share"), "Tovlane");
  p.data = join_path(p.root, "data");
  p.scratch = join_path(p.root, "scratch");
  p.state = join_path(p.root, "state");
  p.logs = join_path(p.root, "logs");
  p.config_file = join_path(p.root, "config.json");
  p.capture = join_path(desktop_or(desktop.videos, home, "Videos"), "tovlane");
  p.downloads = desktop_or(desktop.downloads, home, "Downloads");
  p.exe_dir = exe_dir;
  return p;
}

std::expected<AppPaths, std::string> AppPaths::from_home(const DesktopFolders& desktop,
                                                        const std::expected<std::string, std::string>& exe) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected("HOME is not set; this app needs a user home");
  // A relative home would put every folder under whichever folder the app
  // was started from, while the server runs in the app's own: the two would
  // not find each other's data.
  if (home[0] != '/') return std::unexpected("HOME is not an absolute path; this app needs a user home");
  if (!exe) return std::unexpected(exe.error());
  const auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::unexpected("the executable has no folder");
  AppPaths paths = derive(home, slash == 0 ? "/" : exe->substr(0, slash), desktop);
  // The server and the pass edge are given these folders as text: a path
  // that is not UTF-8 would reach them as another folder than the one made.
  if (!is_valid_utf8(paths.root)) {
    return std::unexpected("the app's data folder " + decode_lossy(paths.root) +
                           " is not a UTF-8 path, which the media server cannot be given; "
                           "set XDG_DATA_HOME to a folder whose path is UTF-8");
  }
  return paths;
}

}  // namespace tovlane
