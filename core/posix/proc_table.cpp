#include "posix/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/unique_fd.hpp"

namespace tovlane {

namespace {

// Skips blanks, then reads a decimal number; consumes both.
bool take_number(std::string_view& rest, long& out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc{} || ptr == rest.data()) return false;
  rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
  return true;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const auto open = line.find(" (");
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat s;
  std::string_view head = line.substr(0, open);
  if (!take_number(head, s.pid) || !head.empty() || s.pid <= 0) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ') return std::nullopt;
  s.state = rest[1];
  rest.remove_prefix(2);
  if (!take_number(rest, s.ppid) || !take_number(rest, s.pgrp)) return std::nullopt;
  return s;
}

void for_each_process(const std::function<bool(const ProcStat&)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  for (;;) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
    UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[512];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) continue;
    const auto stat = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)));
    if (stat && !visit(*stat)) break;
  }
  ::closedir(proc);
}

}  // namespace tovlane
