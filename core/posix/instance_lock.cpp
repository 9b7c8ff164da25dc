#include "posix/instance_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <charconv>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "posix/proc_table.hpp"
#include "posix/system_probe.hpp"

namespace tovlane {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the quit pipe and installs the handler. False when anything failed;
// `published` tells whether the write end already went to QUIT_PIPE_FD.
bool install_quit_pipe(UniqueFd& read_end, bool& published) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  UniqueFd write_end(fds[1]);
  const int flags = ::fcntl(write_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  QUIT_PIPE_FD.store(write_end.release(), std::memory_order_release);
  published = true;
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction reopen = sa;
  reopen.sa_handler = on_reopen_signal;
  // The session's end reaches a desktop program as SIGHUP as well.
  if (::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0 &&
      ::sigaction(SIGHUP, &sa, nullptr) == 0 && ::sigaction(SIGUSR2, &reopen, nullptr) == 0)
    return true;
  // Half-installed handlers would swallow a signal into a pipe nobody reads.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  ::signal(SIGUSR2, SIG_IGN);
  return false;
}

// Opens "app.lock" only when it is a regular file of its own: a link placed
// at its name is not followed (the file it names would be truncated), and a
// FIFO or device neither blocks the open nor counts as the lock.
UniqueFd open_lock_file(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st{};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

}  // namespace

std::atomic<int> QUIT_PIPE_FD{-1};

namespace {

// Beside the bytes, what the handlers record: a quit, so that it is heard even
// when its byte found the pipe full, and before any reopen still in the pipe;
// a reopen whose byte is in the pipe, so that a storm of them adds no more
// (the watcher clears it when it takes the byte).
std::atomic<bool> QUIT_ASKED{false};
std::atomic<bool> REOPEN_PENDING{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handlers may only touch lock-free atomics");

bool write_request_byte(char byte) {
  const int saved = errno;
  const int fd = QUIT_PIPE_FD.load(std::memory_order_acquire);
  const bool written = fd >= 0 && ::write(fd, &byte, 1) == 1;
  errno = saved;
  return written;
}

// Signals the instance holding the lock: its id read from "app.lock", and only
// while that process still runs this very program. With `only_if_caught`, only
// a process with a handler for the signal gets it: to one without (an older
// build, or another program of the same name) it would be the end.
void signal_running_instance(const std::string& state_dir, int sig, bool only_if_caught) {
  const auto lock_path = join_path(state_dir, "app.lock");
  UniqueFd fd = open_lock_file(lock_path, O_RDONLY);
  if (!fd) return;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return;  // nobody holds it
  std::string text;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) return;
  }
  if (!is_valid_utf8(text)) return;
  auto digits = trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return;
  // Signals go only to a positive id that still runs this very program.
  if (pid == static_cast<std::uint32_t>(::getpid())) return;
  const auto ours = own_executable_path();
  if (!ours) return;
  const auto our_name = file_name_of(*ours);
  (void)signal_checked(pid, sig, [&](const std::string& theirs) {
    return file_name_of(theirs) == our_name && (!only_if_caught || catches_signal(static_cast<pid_t>(pid), sig));
  });
}

}  // namespace

extern "C" void on_quit_signal(int) {
  QUIT_ASKED.store(true, std::memory_order_release);
  (void)write_request_byte(QUIT_BYTE);
}

extern "C" void on_reopen_signal(int) {
  if (REOPEN_PENDING.exchange(true, std::memory_order_acq_rel)) return;
  if (!write_request_byte(REOPEN_BYTE)) REOPEN_PENDING.store(false, std::memory_order_release);
}

LockResult take_instance_lock(const std::string& state_dir, std::chrono::milliseconds wait,
                              std::chrono::milliseconds retry) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto lock_path = join_path(state_dir, "app.lock");
  // A reopen may come as soon as the id is in the file, before its handler is.
  ::signal(SIGUSR2, SIG_IGN);
  UniqueFd fd;
  for (;;) {
    if (!make_dirs(state_dir)) return {LockOutcome::Unavailable, {}};
    fd = open_lock_file(lock_path, O_RDWR | O_CREAT);
    if (!fd) return {LockOutcome::Unavailable, {}};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return {LockOutcome::Unavailable, {}};
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) return {LockOutcome::Busy, {}};
    std::this_thread::sleep_for(retry);
  }
  if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), std::to_string(::getpid()))) {
    return {LockOutcome::Unavailable, {}};
  }
  LockState state;
  bool published = false;
  if (!install_quit_pipe(state.pipe_read, published)) {
    // Without a working pipe the app runs as if it had no lock; a published
    // write end stays where the handler may already look for it.
    return {LockOutcome::Unavailable, {}};
  }
  state.lock_fd = std::move(fd);
  return {LockOutcome::Held, std::move(state)};
}

void request_running_instance_quit(const std::string& state_dir) {
  signal_running_instance(state_dir, SIGTERM, false);
}

void request_running_instance_reopen(const std::string& state_dir) {
  signal_running_instance(state_dir, SIGUSR2, true);
}

PipeRequest wait_for_request(int pipe_read) {
  char byte;
  for (;;) {
    if (QUIT_ASKED.load(std::memory_order_acquire)) return PipeRequest::Quit;
    const ssize_t n = ::read(pipe_read, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || byte != REOPEN_BYTE) return PipeRequest::Quit;
    // Taken: the next reopen may write its byte. A quit that came meanwhile goes first.
    REOPEN_PENDING.store(false, std::memory_order_release);
    return QUIT_ASKED.load(std::memory_order_acquire) ? PipeRequest::Quit : PipeRequest::Reopen;
  }
}

}  // namespace tovlane
