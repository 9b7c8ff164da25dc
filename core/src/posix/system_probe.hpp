// Facts about processes on this machine: a process's executable path and the
// file name of a path.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovlane {

// This process's own executable path.
std::expected<std::string, std::string> own_executable_path();

// The executable path of a running process (from /proc/<pid>/exe, a trailing
// " (deleted)" removed); none when it cannot be read.
std::optional<std::string> process_path(pid_t pid);

// The last component of a path (empty when the path ends with "/" or is empty).
std::string file_name_of(std::string_view path);

}  // namespace tovlane
