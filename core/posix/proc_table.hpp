// The kernel's table of processes: each process's line in /proc/<pid>/stat
// (its state, parent and process group), a walk over all of them, and which
// signals a process has a handler for (its /proc/<pid>/status).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tovlane {

struct ProcStat {
  long pid = 0;
  char state = 0;  // 'R', 'S', ...; 'Z' ended and waiting to be reaped
  long ppid = 0;
  long pgrp = 0;
  bool operator==(const ProcStat&) const = default;
};

// "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses,
// so the fields after it are found from its last ')'. Nothing for a line of
// another shape.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// Calls `visit` with each process whose line can be read, until it answers false.
void for_each_process(const std::function<bool(const ProcStat&)>& visit);

// The "SigCgt:" line of a /proc/<pid>/status text: the signals the process
// has a handler for, signal n as bit n-1. Nothing when the line is missing or
// is not a hexadecimal mask of at most 64 bits.
std::optional<std::uint64_t> parse_caught_signals(std::string_view status);

// Whether the process has a handler installed for the signal (false when that
// cannot be read): a signal it neither catches nor ignores may end it.
bool catches_signal(pid_t pid, int sig);

}  // namespace tovlane
