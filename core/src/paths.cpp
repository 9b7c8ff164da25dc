/*
 * Builds the folder layout as plain strings from HOME and the executable's path: from_home reads
 * both and passes them to derive. Creating folders is a separate step, make_dirs, and system
 * failures come back as text through errno_text.
 */
#include "paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "posix/system_probe.hpp"

namespace tovlane {

std::string join_path(const std::string& a, const std::string& b) {
  // With an empty left piece, adding "/" would turn a relative path into an absolute one.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The message may lie in buf or in the library's own storage; returning a std::string copies it
// while buf still exists.
std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg;
}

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

std::expected<AppPaths, std::string> AppPaths::from_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected("HOME is not set; this app needs a user home");
  auto exe = own_executable_path();
  if (!exe) return std::unexpected(exe.error());
  const auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::unexpected("the executable has no folder");
  // For "/app" the slash is at 0 and the substring would be empty, so the root is given by name.
  return derive(home, slash == 0 ? "/" : exe->substr(0, slash));
}

std::expected<void, std::string> make_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b". The last
    // search finds nothing, which makes partial the whole path and ends the loop.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is normal for parents already there, but a plain file gives it too; the stat below
    // tells them apart.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  return {};
}

}  // namespace tovlane
