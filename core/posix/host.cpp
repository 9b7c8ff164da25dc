#include "posix/host.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "posix/child_lines.hpp"
#include "posix/proc_table.hpp"
#include "posix/spawn.hpp"
#include "posix/system_probe.hpp"

namespace tovlane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A child's output lines waiting to be drained, shared with its readers.
// Bounded in lines and in bytes; what does not fit is dropped and counted.
struct WaitingLines {
  std::mutex mutex;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;

  void push(std::string&& line) {
    std::lock_guard lock(mutex);
    if (lines.size() >= MAX_WAITING_LINES || line.size() > MAX_WAITING_BYTES - bytes) {
      ++dropped;
      return;
    }
    bytes += line.size();
    lines.push_back(std::move(line));
  }
};

// Whether a process other than `leader` is alive in the process group,
// read from /proc (zombies, which only wait to be reaped, do not count).
bool group_has_others(pid_t group, pid_t leader) {
  bool found = false;
  for_each_process([&](const ProcStat& p) {
    found = p.pid != leader && p.pgrp == group && p.state != 'Z' && p.state != 'X';
    return !found;
  });
  return found;
}

// How long a dropped record still lets its readers collect the last output.
constexpr std::chrono::milliseconds DROP_GRACE{100};

// Signal 0 succeeds, or fails only because the process belongs to another user.
bool pid_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool pid_runs(std::uint32_t pid, const std::string& path) {
  const auto actual = process_exe_bytes(static_cast<pid_t>(pid));
  return actual && *actual == path;
}

// A stale process is gone once its id is free or no longer runs that
// executable (an unreaped zombie, or the id taken by another program).
bool stale_gone(std::uint32_t pid, const std::string& path) { return !pid_alive(pid) || !pid_runs(pid, path); }

bool wait_until(std::chrono::milliseconds limit, std::chrono::milliseconds step, const auto& done) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(step, deadline - now));
  }
}

}  // namespace

struct PosixHost::Live {
  pid_t pid = -1;  // also its process group's id
  std::shared_ptr<WaitingLines> lines = std::make_shared<WaitingLines>();
  std::optional<std::int32_t> exit;
  bool reported = false;
  LineReaders readers;

  Live() = default;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  // The child is not signalled (the quit path stops it first); the readers
  // get a moment for the last lines and are then stopped and joined.
  ~Live() { readers.finish(DROP_GRACE); }

  // A non-blocking look at the child; records the exit (-1 for a signal or
  // an unreadable status). An exited leader is looked at before it is
  // reaped: while its zombie stands its group id cannot be reused, so what it
  // left in its group (helpers, a wrapper's children) is ended first.
  bool poll_exit(const HostGrace& grace) {
    if (exit) return true;
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r != 0) {
      exit = -1;  // its status cannot be read
      return true;
    }
    if (info.si_pid == 0) return false;
    end_group_leftovers(grace);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    exit = reaped == pid ? exit_code_of(status) : -1;
    return true;
  }

  // SIGTERM to what is left of the group, then SIGKILL after the grace.
  void end_group_leftovers(const HostGrace& grace) const {
    const auto others_gone = [this] { return !group_has_others(pid, pid); };
    if (others_gone()) return;
    ::kill(-pid, SIGTERM);
    if (wait_until(grace.group_after_term, grace.poll, others_gone)) return;
    ::kill(-pid, SIGKILL);
    wait_until(grace.after_kill, grace.poll, others_gone);
  }
};

PosixHost::PosixHost(HostGrace grace) : grace_(grace) {}

bool PosixHost::poll(Live& live) { return live.poll_exit(grace_); }

PosixHost::~PosixHost() = default;

std::expected<void, std::string> PosixHost::spawn(ChildKind kind, const CommandSpec& spec) {
  if (auto it = children_.find(kind); it != children_.end() && !it->second->exit) {
    return std::unexpected("already running");
  }
  SpawnOptions options;
  options.pipe_output = spec.piped;
  options.current_dir = spec.current_dir;
  options.nice = 10;
  auto process = spawn_process(spec.program, spec.args, spec.env, options);
  if (!process) return std::unexpected(process.error());

  try {
    auto live = std::make_unique<Live>();
    live->pid = process->pid;
    if (process->nice_errno != 0) {
      live->lines->push("not below normal priority: " + errno_text(process->nice_errno));
    }
    auto sink = [lines = live->lines](std::string&& line) { lines->push(std::move(line)); };
    // What the child was given it may print: a line cut at the cap must not
    // keep the start of it.
    const auto values = std::make_shared<const std::vector<Secret>>(sensitive_values(spec.env));
    if (process->out) live->readers.start(std::move(process->out), sink, values);
    if (process->err) live->readers.start(std::move(process->err), sink, values);
    children_[kind] = std::move(live);
  } catch (...) {
    ::kill(-process->pid, SIGKILL);
    int status = 0;
    while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(ENOMEM));
  }
  return {};
}

bool PosixHost::is_running(ChildKind kind) {
  const auto it = children_.find(kind);
  return it != children_.end() && !it->second->exit;
}

std::optional<std::int32_t> PosixHost::take_exit(ChildKind kind) {
  const auto it = children_.find(kind);
  if (it == children_.end()) return std::nullopt;
  Live& live = *it->second;
  if (!poll(live) || live.reported) return std::nullopt;
  live.reported = true;
  return live.exit;
}

std::expected<void, std::string> PosixHost::terminate(ChildKind kind) {
  const auto it = children_.find(kind);
  if (it == children_.end()) return {};
  Live& live = *it->second;
  // Unreaped, so its id is still ours to signal.
  if (!poll(live) && ::kill(live.pid, SIGTERM) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> PosixHost::kill(ChildKind kind) {
  const auto it = children_.find(kind);
  if (it == children_.end()) return {};
  Live& live = *it->second;
  if (poll(live)) return {};
  ::kill(live.pid, SIGTERM);
  if (wait_until(grace_.after_term, grace_.poll, [this, &live] { return poll(live); })) return {};
  if (::kill(-live.pid, SIGKILL) != 0 && ::kill(live.pid, SIGKILL) != 0) return std::unexpected(errno_text(errno));
  // Whether or not the exit is seen now, a later take_exit reports it.
  wait_until(grace_.after_kill, grace_.poll, [this, &live] { return poll(live); });
  return {};
}

std::vector<std::string> PosixHost::drain_lines(ChildKind kind) {
  const auto it = children_.find(kind);
  if (it == children_.end()) return {};
  auto& waiting = *it->second->lines;
  std::lock_guard lock(waiting.mutex);
  std::vector<std::string> out(std::make_move_iterator(waiting.lines.begin()),
                               std::make_move_iterator(waiting.lines.end()));
  waiting.lines.clear();
  waiting.bytes = 0;
  return out;
}

std::uint64_t PosixHost::take_dropped(ChildKind kind) {
  const auto it = children_.find(kind);
  if (it == children_.end()) return 0;
  auto& waiting = *it->second->lines;
  std::lock_guard lock(waiting.mutex);
  return std::exchange(waiting.dropped, 0);
}

bool PosixHost::is_ours(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  const auto id = static_cast<pid_t>(pid);
  for (auto& [kind, live] : children_) {
    if (live->pid <= 0 || poll(*live)) continue;
    if (id == live->pid || ::getpgid(id) == live->pid) return true;
  }
  return false;
}

std::expected<void, std::string> PosixHost::end_stale(std::uint32_t pid, const std::string& path) {
  for (auto& [kind, live] : children_) {
    if (live->pid > 0 && static_cast<std::uint32_t>(live->pid) == pid && !poll(*live)) {
      return std::unexpected("ours and running");
    }
  }
  // Exact comparison: Linux file names are case-sensitive.
  const auto same_program = [&path](const std::string& actual) { return actual == path; };
  if (auto sent = signal_checked(pid, SIGTERM, same_program); !sent) return std::unexpected(sent.error());
  if (wait_until(grace_.after_term, grace_.poll, [&] { return stale_gone(pid, path); })) return {};
  if (auto sent = signal_checked(pid, SIGKILL, same_program); !sent) {
    if (sent.error() == "not that process any more") return {};  // it went away meanwhile
    return std::unexpected(sent.error());
  }
  if (wait_until(grace_.after_kill, grace_.poll, [&] { return stale_gone(pid, path); })) return {};
  return std::unexpected("still running");
}

}  // namespace tovlane
