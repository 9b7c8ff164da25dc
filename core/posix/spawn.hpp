// Starting children the one clean way: a cleared environment plus PATH, HOME,
// TMPDIR and TZ and the given variables, /dev/null stdin, a process group of
// their own, default signal dispositions, only descriptors 0 to 2 open and,
// when asked, a lower priority from its first instruction on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "posix/child_lines.hpp"
#include "supervision/child_spec.hpp"
#include "supervision/run_once.hpp"

namespace tovlane {

struct SpawnOptions {
  bool own_group = true;       // a process group of its own (id = the child's pid)
  bool copy_env = true;        // PATH, HOME, TMPDIR, TZ from our environment
  bool pipe_stdin = false;
  bool pipe_output = true;     // stdout and stderr piped; else /dev/null
  bool null_stderr = false;    // with pipe_output: only stdout piped, stderr to /dev/null
  std::string current_dir{};   // empty: ours
  int nice = 0;                // above 0: the child starts at this nice value
};

// A started child; whoever holds it must reap `pid`.
struct SpawnedProcess {
  pid_t pid = -1;
  bool own_group = false;  // the child leads a process group of its own
  UniqueFd in;   // write end of stdin when piped
  UniqueFd out;  // read end of stdout when piped
  UniqueFd err;  // read end of stderr when piped
  int nice_errno = 0;  // why the asked nice value could not be given (the child runs anyway)
};

std::expected<SpawnedProcess, std::string> spawn_process(const std::string& program,
                                                         const std::vector<std::string>& args, const EnvMap& env,
                                                         const SpawnOptions& options);

// The exit status of a wait status (0-255), or -1 when a signal ended it.
std::int32_t exit_code_of(int wait_status);

// Waits for a spawned child while reading both its pipes to their end and
// writing `input` to its stdin (when piped). Past `limit` the child (its
// whole group when it has one) is killed and reaped, and the result is
// "<file name of program> did not finish within N seconds". Likewise once it
// has printed more than `max_output` bytes on both streams together: "<file
// name> printed more than N MiB; it was stopped". Once the child
// has exited, its pipes are read for a short grace only, so a grandchild
// holding them open cannot keep the caller waiting. A child that leads its
// own group ends with its group: what it left running there (a process it
// put in the background) gets SIGTERM, and SIGKILL a second later, before the
// child itself is reaped.
// A stop asked on `cut` ends a child still running at once, as a passed
// limit does, with "<file name> was stopped before it finished".
std::expected<RunOutput, std::string> collect_output(SpawnedProcess process, std::string_view input,
                                                     std::chrono::milliseconds limit, const std::string& program,
                                                     std::size_t max_output = MAX_ONESHOT_OUTPUT,
                                                     std::stop_token cut = {});

// What a long pass's output may hold while it waits to be taken, per stream:
// far more than a pass prints between two ticks, so that a quick run of
// skips cannot push the plan out before it is read. Past either bound lines
// are dropped and counted: stdout loses its oldest
// lines, so that the summary printed last survives; stderr its newest, so
// that the first, telling line survives.
inline constexpr std::size_t MAX_PASS_LINES = 1'000'000;
inline constexpr std::size_t MAX_PASS_BYTES = std::size_t{32} << 20;

// A long pass watched line by line: reader threads collect each stream's
// lines; dropping it kills a child still running (its group) and reaps it.
// Once it has exited, what it left running in its group is ended as a
// one-shot run's is.
class Run : public SpawnedChild {
 public:
  // `given`: the secret values the pass was started with, which a line cut
  // at the cap must not keep the start of.
  Run(pid_t pid, UniqueFd out, UniqueFd err, std::vector<Secret> given = {});
  ~Run() override;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  std::vector<std::string> out_lines() override;
  std::vector<std::string> err_lines() override;
  // After the exit, every line the child wrote is in the queues (readers get
  // a short grace when a grandchild keeps a pipe open).
  std::optional<std::int32_t> poll_exit() override;
  std::uint64_t take_dropped() override;
  std::int64_t pid() const override { return pid_; }

  // One stream's lines, bounded as said above.
  struct Queue {
    explicit Queue(bool keep_newest) : keep_newest(keep_newest) {}
    void push(std::string&& line);
    std::mutex mutex;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    bool keep_newest;
  };

 private:
  pid_t pid_;
  std::optional<std::int32_t> exit_;
  std::shared_ptr<Queue> out_;
  std::shared_ptr<Queue> err_;
  LineReaders readers_;
};

// The long-pass spawner.
class PosixSpawner : public Spawner {
 public:
  std::expected<std::unique_ptr<SpawnedChild>, std::string> spawn(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const EnvMap& env) override;
};

}  // namespace tovlane
