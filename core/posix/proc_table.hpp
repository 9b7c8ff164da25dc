// The kernel's table of processes: each process's line in /proc/<pid>/stat
// (its state, parent and process group), and a walk over all of them.
#pragma once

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

}  // namespace tovlane
