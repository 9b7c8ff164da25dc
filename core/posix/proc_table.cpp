/*
 * Reads process facts out of /proc as text. The walk over /proc passes each numeric entry's stat
 * line through the stat parser and hands the result to a visitor, while the signal check fetches
 * one process's status text and tests a bit of its parsed mask. Both parsers work on the text
 * alone and answer nothing for a shape they don't expect, so an unreadable process is skipped or
 * counts as not catching the signal.
 */
#include "posix/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/files.hpp"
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
  // For "7 (a) b) S 1 7", open is 1 and close is 7, leaving " S 1 7": state S, parent 1, group 7.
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
    // Names such as "self" convert to 0 and are skipped, as is a number with trailing text.
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
    UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    // A process may end between the listing and this open; the walk goes on without it.
    if (!fd) continue;
    char buf[512];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) continue;
    const auto stat = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)));
    if (stat && !visit(*stat)) break;
  }
  ::closedir(proc);
}

std::optional<std::uint64_t> parse_caught_signals(std::string_view status) {
  constexpr std::string_view LABEL = "SigCgt:";
  std::size_t at = 0;
  // Moves from line start to line start, so the label is not matched inside a line.
  while (at < status.size() && !status.substr(at).starts_with(LABEL)) {
    at = status.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  if (at >= status.size()) return std::nullopt;
  std::string_view hex = status.substr(at + LABEL.size());
  hex = hex.substr(0, hex.find('\n'));
  while (!hex.empty() && (hex.front() == '\t' || hex.front() == ' ')) hex.remove_prefix(1);
  // Sixteen hex digits are 64 bits, so the conversion below cannot overflow.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t mask = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
  if (ec != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
  return mask;
}

bool catches_signal(pid_t pid, int sig) {
  // The range keeps the shift below within 0 to 63.
  if (pid <= 0 || sig < 1 || sig > 64) return false;
  const auto status = read_regular_file("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!status) return false;
  const auto mask = parse_caught_signals(*status);
  // For signal 12 a mask of 0x800 shifted right by 11 leaves 1: caught.
  return mask && (*mask >> (sig - 1) & 1u) != 0;
}

}  // namespace tovlane
