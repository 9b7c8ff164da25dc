// Programs run once and waited for (admin commands, doctor, statistics, the
// encoder probe), and the spawner of long copy passes watched line by line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/child_spec.hpp"

namespace tovlane {

struct RunOutput {
  std::string stdout_text;  // decoded lossily
  std::string stderr_text;
  std::int32_t code = -1;   // exit status, -1 when a signal ended it
};

// The most a one-shot run may print on both streams together, far above any
// real listing or report.
inline constexpr std::size_t MAX_ONESHOT_OUTPUT = std::size_t{64} << 20;

// How long a one-shot run may take, and how much it may print, before its
// process group is killed.
struct RunLimit {
  std::chrono::milliseconds wait{std::chrono::minutes(10)};
  std::size_t max_output = MAX_ONESHOT_OUTPUT;
};

// Runs a program once in a clean environment and process group of its own,
// reading both its outputs whole. Fails with the system's text when it cannot
// start, with "<file name> did not finish within N seconds" once the limit
// has passed, or with "<file name> printed more than N MiB; it was stopped"
// (its process group is then killed and reaped). A stop asked on `cut` ends
// the run the same way at once: "<file name> was stopped before it finished"
// (or "... before it started" when it was asked before the start).
std::expected<RunOutput, std::string> run_once(const std::string& program, const std::vector<std::string>& args,
                                               const EnvMap& env, RunLimit limit = {}, std::stop_token cut = {});
// The same with `input` written whole to the program's stdin, which is then
// closed; a program that stops reading early is not an error.
std::expected<RunOutput, std::string> run_once_with_input(const std::string& program,
                                                          const std::vector<std::string>& args, const EnvMap& env,
                                                          std::string_view input, RunLimit limit = {},
                                                          std::stop_token cut = {});

class SpawnedChild {
 public:
  virtual ~SpawnedChild() = default;  // ends a child still running
  virtual std::vector<std::string> out_lines() = 0;
  virtual std::vector<std::string> err_lines() = 0;
  virtual std::optional<std::int32_t> poll_exit() = 0;
  // Output lines lost to the bound on what waits to be taken; the count is handed out once.
  virtual std::uint64_t take_dropped() { return 0; }
  // The process id, for a note that outlives us; -1 when there is none.
  virtual std::int64_t pid() const { return -1; }
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual std::expected<std::unique_ptr<SpawnedChild>, std::string> spawn(const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          const EnvMap& env) = 0;
};

}  // namespace tovlane
