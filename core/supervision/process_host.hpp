// The seam through which the supervisor starts, watches and ends its two
// long-running children, and ends stale copies left by an earlier run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "supervision/child_spec.hpp"

namespace tovlane {

enum class ChildKind : std::uint8_t { Instance = 0, Sidecar = 1 };

// "instance" or "sidecar", the word that begins the child's log lines.
inline const char* child_word(ChildKind kind) { return kind == ChildKind::Instance ? "instance" : "sidecar"; }

// The most output lines a child's buffer holds until drained.
inline constexpr std::size_t MAX_WAITING_LINES = 2000;
// The most bytes of output lines a child's buffer holds until drained, so one
// turn of the ticker never has more than this to log for a child.
inline constexpr std::size_t MAX_WAITING_BYTES = 1 << 20;

class ProcessHost {
 public:
  virtual ~ProcessHost() = default;
  virtual std::expected<void, std::string> spawn(ChildKind kind, const CommandSpec& spec) = 0;
  virtual bool is_running(ChildKind kind) = 0;
  // The exit code (-1 for a signal) once per exit; none while running.
  virtual std::optional<std::int32_t> take_exit(ChildKind kind) = 0;
  virtual std::expected<void, std::string> terminate(ChildKind kind) = 0;
  virtual std::expected<void, std::string> kill(ChildKind kind) = 0;
  virtual std::vector<std::string> drain_lines(ChildKind kind) = 0;
  virtual std::expected<void, std::string> end_stale(std::uint32_t pid, const std::string& path) = 0;
  // How many output lines of the child were dropped (its buffer was full)
  // since the last call.
  virtual std::uint64_t take_dropped(ChildKind) { return 0; }
  // Whether the process is one of our running children or in the process
  // group of one.
  virtual bool is_ours(std::uint32_t) { return false; }
};

}  // namespace tovlane
