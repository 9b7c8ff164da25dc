#include "posix/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "posix/proc_table.hpp"
#include "posix/system_probe.hpp"

namespace tovlane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long what a program left of its group has to end on SIGTERM.
constexpr std::chrono::milliseconds LEFTOVER_GRACE{1000};
// How often a run that can be cut short looks whether it was (in ms).
constexpr int CUT_LOOK_MS = 50;

std::string nul_text(const std::string& what) {
  return what + " holds a NUL character, which cannot be passed to a program";
}

// The child's environment as "NAME=value" entries; wiped when released,
// since a value may be a key or a token.
class EnvBlock {
 public:
  EnvBlock() = default;
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;
  ~EnvBlock() {
    for (auto& e : entries_) wipe(e);
  }

  // A value with a NUL in it would reach the child cut short at the NUL: it
  // is refused, never truncated.
  std::expected<void, std::string> set(std::string_view name, std::string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("a variable name with \"=\" or a NUL character cannot be passed to a program"));
    }
    if (value.find('\0') != std::string_view::npos) return std::unexpected(nul_text("the value of " + std::string(name)));
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    for (auto& e : entries_) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        wipe(e);
        e = std::move(entry);
        return {};
      }
    }
    entries_.push_back(std::move(entry));
    return {};
  }

  // The entries sorted by name, as the child sees them (the pointers are
  // sorted, so no copy of a value is made).
  std::vector<char*> pointers() {
    std::vector<char*> out;
    out.reserve(entries_.size() + 1);
    for (auto& e : entries_) out.push_back(e.data());
    const auto name_of = [](const char* e) {
      const std::string_view entry(e);
      return entry.substr(0, entry.find('='));
    };
    std::ranges::sort(out, {}, name_of);
    out.push_back(nullptr);
    return out;
  }

 private:
  std::vector<std::string> entries_;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// A pipe whose both ends are close-on-exec; returns 0 or the errno.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

void set_nonblocking(const UniqueFd& fd) {
  if (!fd) return;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread while writing to a child's stdin, and takes
// back a SIGPIPE the writes raised, so a child that stops reading early
// cannot end a process that has not ignored SIGPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// A child that has ended: its exit code (-1 when it did not exit by itself or
// its status cannot be read), and whether it waits unreaped, which keeps its
// id and the id of the group it leads taken.
struct Ended {
  std::int32_t code = -1;
  bool unreaped = false;
};

// Whether the child has ended, without reaping it; none while it runs.
std::optional<Ended> peek_exit(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      return Ended{info.si_code == CLD_EXITED ? info.si_status : -1, true};
    }
    if (errno != EINTR) return Ended{};
  }
}

// Whether a process of the group is alive (zombies, which only wait to be
// reaped, do not count).
bool group_alive(pid_t group) {
  bool alive = false;
  for_each_process([&](const ProcStat& p) {
    alive = p.pgrp == group && p.state != 'Z' && p.state != 'X';
    return !alive;
  });
  return alive;
}

// What a program leaves of its group when it ends (a process it started in
// the background, a pipeline's stragglers) would outlive it with nobody to
// end it: SIGTERM, and SIGKILL after a grace. Called while the leader, ended,
// is still unreaped, so the group's id cannot belong to anything else.
void end_group_leftovers(pid_t group) {
  const auto gone_within = [group](std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!group_alive(group)) return true;
    }
    return false;
  };
  if (!group_alive(group)) return;
  ::kill(-group, SIGTERM);
  if (gone_within(LEFTOVER_GRACE)) return;
  ::kill(-group, SIGKILL);
  (void)gone_within(LEFTOVER_GRACE);  // a SIGKILL is not taken at once
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// SIGKILL to the child's group (or the child alone) while it is still unreaped,
// so its id cannot have been reused.
void kill_unreaped(pid_t pid, bool own_group) {
  if (own_group && ::kill(-pid, SIGKILL) == 0) return;
  ::kill(pid, SIGKILL);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const long long ms = std::max<long long>(limit.count(), 0);
  if (ms == 1000) return "1 second";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", ms % 1000);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + " seconds";
}

std::string bytes_text(std::size_t bytes) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

int millis_until(SteadyClock::time_point now, SteadyClock::time_point until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Appends without leaving a copy behind: a child's output may carry a token,
// so a buffer outgrown is wiped before it is released.
void append_wiping(std::string& sink, const char* bytes, std::size_t n) {
  if (sink.size() + n > sink.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(sink.capacity() * 2, sink.size() + n));
    bigger.append(sink);
    wipe(sink);
    sink = std::move(bigger);
  }
  sink.append(bytes, n);
}

// Reads what is there now; false once the stream has ended.
bool read_available(UniqueFd& fd, std::string& sink) {
  char buf[65536];
  for (int i = 0; i < 16; ++i) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      append_wiping(sink, buf, static_cast<std::size_t>(got));
      sodium_memzero(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
  return true;
}

}  // namespace

std::int32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

std::expected<SpawnedProcess, std::string> spawn_process(const std::string& program,
                                                         const std::vector<std::string>& args, const EnvMap& env,
                                                         const SpawnOptions& options) {
  EnvBlock env_block;
  if (options.copy_env) {
    for (const char* name : {"PATH", "HOME", "TMPDIR", "TZ"}) {
      if (const char* value = std::getenv(name)) (void)env_block.set(name, value);
    }
  }
  for (const auto& [name, value] : env) {
    if (auto set = env_block.set(name, value.text()); !set) return std::unexpected(std::move(set.error()));
  }
  auto envp = env_block.pointers();

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  for (const auto& arg : argv_text) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(nul_text("an argument"));
  }
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnedProcess result;
  result.own_group = options.own_group;
  UniqueFd in_child, out_child, err_child;
  if (options.pipe_stdin) {
    if (const int e = make_pipe(in_child, result.in)) return std::unexpected(errno_text(e));
  }
  if (options.pipe_output) {
    if (const int e = make_pipe(result.out, out_child)) return std::unexpected(errno_text(e));
    if (!options.null_stderr) {
      if (const int e = make_pipe(result.err, err_child)) return std::unexpected(errno_text(e));
    }
  }

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return std::unexpected(errno_text(ENOMEM));
  auto* fa = actions.get();
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  step(in_child ? ::posix_spawn_file_actions_adddup2(fa, in_child.get(), 0)
                : ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0));
  step(out_child ? ::posix_spawn_file_actions_adddup2(fa, out_child.get(), 1)
                 : ::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0));
  step(err_child ? ::posix_spawn_file_actions_adddup2(fa, err_child.get(), 2)
                 : ::posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0));
  // Whatever a library may have opened without close-on-exec stays with us.
  step(::posix_spawn_file_actions_addclosefrom_np(fa, 3));
  if (!options.current_dir.empty()) step(::posix_spawn_file_actions_addchdir_np(fa, options.current_dir.c_str()));

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(::posix_spawnattr_setpgroup(attr.get(), 0));
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  step(::posix_spawnattr_setsigdefault(attr.get(), &all));
  step(::posix_spawnattr_setsigmask(attr.get(), &none));
  step(::posix_spawnattr_setflags(attr.get(), flags));
  if (rc != 0) return std::unexpected(errno_text(rc));

  pid_t pid = -1;
  auto launch = [&] { rc = ::posix_spawn(&pid, program.c_str(), fa, attr.get(), argv.data(), envp.data()); };
  if (options.nice > 0) {
    // Renicing after the spawn races the child, which may already be at work
    // by then. On Linux a nice value belongs to the thread and a child takes
    // its creator's, so a short-lived thread lowers itself and spawns.
    try {
      std::thread spawner([&] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        if (::setpriority(PRIO_PROCESS, tid, options.nice) != 0) result.nice_errno = errno;
        launch();
      });
      spawner.join();
    } catch (const std::system_error&) {
      return std::unexpected(errno_text(EAGAIN));
    }
  } else {
    launch();
  }
  if (rc != 0) return std::unexpected(errno_text(rc));
  result.pid = pid;
  return result;
}

std::expected<RunOutput, std::string> collect_output(SpawnedProcess process, std::string_view input,
                                                     std::chrono::milliseconds limit, const std::string& program,
                                                     std::size_t max_output, std::stop_token cut) {
  const auto started = SteadyClock::now();
  const auto deadline = started + std::max(limit, std::chrono::milliseconds(0));
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
  set_nonblocking(process.out);
  set_nonblocking(process.err);
  set_nonblocking(process.in);
  if (input.empty()) process.in.reset();
  std::optional<SigpipeBlock> sigpipe;
  if (process.in) sigpipe.emplace();

  std::string out_bytes, err_bytes;
  // Wiped however this ends: the output may carry a token.
  struct WipeOnExit {
    std::string& a;
    std::string& b;
    ~WipeOnExit() {
      wipe(a);
      wipe(b);
    }
  } wipe_on_exit{out_bytes, err_bytes};
  std::size_t written = 0;
  std::optional<std::int32_t> code;
  bool unreaped = false;  // ended, its ids still taken
  SteadyClock::time_point stop_reading{};

  for (;;) {
    auto now = SteadyClock::now();
    if (!code) {
      if (const auto ended = peek_exit(process.pid)) {
        code = ended->code;
        unreaped = ended->unreaped;
        stop_reading = std::min(deadline, now + READER_GRACE);
      }
    }
    if (code && !process.out && !process.err) break;
    if (code && now >= stop_reading) break;  // a grandchild still holds a pipe
    if (!code && now >= deadline) {
      kill_unreaped(process.pid, process.own_group);
      reap_blocking(process.pid);
      return std::unexpected(file_name_of(program) + " did not finish within " + seconds_text(limit));
    }
    if (!code && cut.stop_requested()) {
      kill_unreaped(process.pid, process.own_group);
      reap_blocking(process.pid);
      return std::unexpected(file_name_of(program) + " was stopped before it finished");
    }

    pollfd fds[4];
    nfds_t count = 0;
    int out_at = -1, err_at = -1, in_at = -1;
    if (process.out) out_at = static_cast<int>(count), fds[count++] = {process.out.get(), POLLIN, 0};
    if (process.err) err_at = static_cast<int>(count), fds[count++] = {process.err.get(), POLLIN, 0};
    if (process.in) in_at = static_cast<int>(count), fds[count++] = {process.in.get(), POLLOUT, 0};
    if (!code && pidfd) fds[count++] = {pidfd.get(), POLLIN, 0};
    int timeout = millis_until(now, code ? stop_reading : deadline);
    if (!code && !pidfd) timeout = std::min(timeout, 20);
    if (!code && cut.stop_possible()) timeout = std::min(timeout, CUT_LOOK_MS);
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
      // Cannot wait on the descriptors: fall back to short sleeps.
      ::usleep(20'000);
      continue;
    }
    if (out_at >= 0 && fds[out_at].revents != 0) read_available(process.out, out_bytes);
    if (err_at >= 0 && fds[err_at].revents != 0) read_available(process.err, err_bytes);
    if (out_bytes.size() + err_bytes.size() > max_output) {
      if (!code || unreaped) {
        kill_unreaped(process.pid, process.own_group);
        reap_blocking(process.pid);
      }
      return std::unexpected(file_name_of(program) + " printed more than " + bytes_text(max_output) +
                             "; it was stopped");
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      const auto rest = input.substr(written);
      const ssize_t n = ::write(process.in.get(), rest.data(), rest.size());
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) process.in.reset();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        process.in.reset();  // the child stopped reading; its output tells the rest
      }
    }
  }

  if (unreaped) {
    if (process.own_group) end_group_leftovers(process.pid);
    reap_blocking(process.pid);
  }

  RunOutput result;
  result.stdout_text = decode_lossy(out_bytes);
  result.stderr_text = decode_lossy(err_bytes);
  result.code = *code;
  return result;
}

std::expected<RunOutput, std::string> run_once(const std::string& program, const std::vector<std::string>& args,
                                               const EnvMap& env, RunLimit limit, std::stop_token cut) {
  if (cut.stop_requested()) return std::unexpected(file_name_of(program) + " was stopped before it started");
  auto process = spawn_process(program, args, env, SpawnOptions{});
  if (!process) return std::unexpected(process.error());
  return collect_output(std::move(*process), {}, limit.wait, program, limit.max_output, std::move(cut));
}

std::expected<RunOutput, std::string> run_once_with_input(const std::string& program,
                                                          const std::vector<std::string>& args, const EnvMap& env,
                                                          std::string_view input, RunLimit limit,
                                                          std::stop_token cut) {
  if (cut.stop_requested()) return std::unexpected(file_name_of(program) + " was stopped before it started");
  SpawnOptions options;
  options.pipe_stdin = true;
  auto process = spawn_process(program, args, env, options);
  if (!process) return std::unexpected(process.error());
  return collect_output(std::move(*process), input, limit.wait, program, limit.max_output, std::move(cut));
}

void Run::Queue::push(std::string&& line) {
  std::lock_guard lock(mutex);
  if (line.size() > MAX_PASS_BYTES) {
    ++dropped;
    return;
  }
  const auto full = [&] { return lines.size() >= MAX_PASS_LINES || line.size() > MAX_PASS_BYTES - bytes; };
  if (!keep_newest && full()) {
    ++dropped;
    return;
  }
  while (full()) {
    bytes -= lines.front().size();
    lines.pop_front();
    ++dropped;
  }
  bytes += line.size();
  lines.push_back(std::move(line));
}

Run::Run(pid_t pid, UniqueFd out, UniqueFd err, std::vector<Secret> given)
    : pid_(pid), out_(std::make_shared<Queue>(true)), err_(std::make_shared<Queue>(false)) {
  auto sink_into = [](std::shared_ptr<Queue> queue) {
    return [queue = std::move(queue)](std::string&& line) { queue->push(std::move(line)); };
  };
  const auto values = std::make_shared<const std::vector<Secret>>(std::move(given));
  readers_.start(std::move(out), sink_into(out_), values);
  readers_.start(std::move(err), sink_into(err_), values);
}

Run::~Run() {
  if (!exit_) {
    kill_unreaped(pid_, true);
    reap_blocking(pid_);
  }
  readers_.finish(std::chrono::milliseconds(0));
}

namespace {
std::vector<std::string> take_all(Run::Queue& queue) {
  std::lock_guard lock(queue.mutex);
  std::vector<std::string> out(std::make_move_iterator(queue.lines.begin()), std::make_move_iterator(queue.lines.end()));
  queue.lines.clear();
  queue.bytes = 0;
  return out;
}
std::uint64_t take_dropped_of(Run::Queue& queue) {
  std::lock_guard lock(queue.mutex);
  return std::exchange(queue.dropped, 0);
}
}  // namespace

std::vector<std::string> Run::out_lines() { return take_all(*out_); }
std::vector<std::string> Run::err_lines() { return take_all(*err_); }
std::uint64_t Run::take_dropped() { return take_dropped_of(*out_) + take_dropped_of(*err_); }

std::optional<std::int32_t> Run::poll_exit() {
  if (exit_) return exit_;
  const auto ended = peek_exit(pid_);
  if (!ended) return std::nullopt;
  exit_ = ended->code;
  if (!ended->unreaped) return exit_;  // unreadable status: counts as ended, readers not waited for
  end_group_leftovers(pid_);            // a pass always leads its own group
  reap_blocking(pid_);
  readers_.finish(READER_GRACE);
  return exit_;
}

std::expected<std::unique_ptr<SpawnedChild>, std::string> PosixSpawner::spawn(const std::string& program,
                                                                             const std::vector<std::string>& args,
                                                                             const EnvMap& env) {
  auto process = spawn_process(program, args, env, SpawnOptions{});
  if (!process) return std::unexpected(process.error());
  std::string failure;
  if (!process->out) failure = "no stdout";
  else if (!process->err) failure = "no stderr";
  if (failure.empty()) {
    try {
      return std::make_unique<Run>(process->pid, std::move(process->out), std::move(process->err),
                                   sensitive_values(env));
    } catch (...) {
      failure = errno_text(ENOMEM);
    }
  }
  kill_unreaped(process->pid, true);
  reap_blocking(process->pid);
  return std::unexpected(failure);
}

}  // namespace tovlane
