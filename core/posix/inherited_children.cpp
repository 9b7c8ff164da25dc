#include "posix/inherited_children.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "posix/proc_table.hpp"

namespace tovlane {

namespace {

// Reaps `pid` if it has ended (or is no child any more); true when it is gone.
bool reaped(pid_t pid, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, flags);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::size_t end_inherited_children(std::chrono::milliseconds grace) {
  const long self = ::getpid();
  std::vector<pid_t> children;
  for_each_process([&](const ProcStat& p) {
    if (p.ppid == self) children.push_back(static_cast<pid_t>(p.pid));
    return true;
  });
  // Until it is reaped a child's id cannot go to another process, so the
  // signals reach the children found.
  for (pid_t c : children) ::kill(c, SIGTERM);
  std::vector<pid_t> left = children;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, [](pid_t c) { return reaped(c, WNOHANG); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t c : left) {
    ::kill(c, SIGKILL);
    (void)reaped(c, 0);
  }
  return children.size();
}

}  // namespace tovlane
