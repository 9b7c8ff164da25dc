/*
 * Finds executable paths through the links in /proc, with read_link as the shared reader. It hands
 * errno out through a pointer: own_executable_path turns that into text, while process_path drops
 * it and returns none.
 */
#include "posix/system_probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "paths.hpp"

namespace tovlane {
namespace {

std::optional<std::string> read_link(const std::string& link, int* err) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      return std::nullopt;
    }
    // readlink cuts a long target without an error, so a full buffer may be incomplete. A result
    // of 256 bytes in 256 is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::expected<std::string, std::string> own_executable_path() {
  int err = 0;
  auto path = read_link("/proc/self/exe", &err);
  if (!path) return std::unexpected(errno_text(err));
  return *path;
}

std::optional<std::string> process_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int err = 0;
  auto path = read_link("/proc/" + std::to_string(pid) + "/exe", &err);
  if (!path) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  // Linux adds this suffix once the file is unlinked, so a program replaced while running still
  // yields its plain path.
  if (path->ends_with(deleted)) path->resize(path->size() - deleted.size());
  return path;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tovlane
