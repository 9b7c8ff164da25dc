// The single-instance lock on "app.lock", the request pipe its holder listens
// on, the signal handlers that feed that pipe, and the two requests another
// start makes of the holder: "--quit" (SIGTERM) and, from a second launch,
// reopen (SIGUSR2: the running instance shows its window; not SIGUSR1, which
// the web engine's garbage collector takes for itself in this process). Both
// go only to a process running this same program, and the kernel lets only
// its owner (or root) signal it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/unique_fd.hpp"

namespace tovlane {

inline constexpr std::chrono::seconds LOCK_WAIT_SECS{2};
inline constexpr std::chrono::milliseconds LOCK_RETRY_MS{100};

// What the running instance holds: both invalid when it runs without the lock.
struct LockState {
  UniqueFd lock_fd;    // kept open for the life of the process
  UniqueFd pipe_read;  // the quit pipe's read end, for the watcher
};

enum class LockOutcome { Held, Busy, Unavailable };

struct LockResult {
  LockOutcome outcome;
  LockState state;
};

// The bytes the handlers write into the pipe.
inline constexpr char QUIT_BYTE = 1;
inline constexpr char REOPEN_BYTE = 2;

// Takes the lock in the state folder (retrying for LOCK_WAIT_SECS), writes the
// process id, installs the pipe, the SIGTERM/SIGINT/SIGHUP handler and the
// SIGUSR2 (reopen) handler. SIGUSR2 is ignored from the first attempt on, so a
// reopen that reaches the holder before its handler is in place is dropped
// instead of ending it; an instance without the lock keeps ignoring it.
// Busy: another instance holds it. Unavailable: the app runs without lock and pipe.
LockResult take_instance_lock(const std::string& state_dir,
                              std::chrono::milliseconds wait = LOCK_WAIT_SECS,
                              std::chrono::milliseconds retry = LOCK_RETRY_MS);

// Asks the instance holding the lock to quit (SIGTERM after checking that the
// id in "app.lock" runs this same program). Silent in every case.
void request_running_instance_quit(const std::string& state_dir);

// Asks the instance holding the lock to show its window again (SIGUSR2, after
// the same check, and only when that process has a handler for SIGUSR2: an
// older build without one would be ended by it). Silent in every case.
void request_running_instance_reopen(const std::string& state_dir);

// The write end of the quit pipe, -1 until the lock's holder made it.
extern std::atomic<int> QUIT_PIPE_FD;

// The signal handlers (async-signal-safe: a lock-free flag and one write).
// The quit handler records the quit in a flag and writes its byte; the
// reopen handler writes its byte only when no reopen is already waiting in
// the pipe, so a storm of reopens never fills it.
extern "C" void on_quit_signal(int);
extern "C" void on_reopen_signal(int);

enum class PipeRequest { Quit, Reopen };

// Blocks until a request comes: Quit as soon as the quit handler ran (even
// with reopen bytes still in the pipe, or its own byte lost), or for any byte
// but REOPEN_BYTE, a read error or the pipe's end; otherwise Reopen for a
// REOPEN_BYTE.
PipeRequest wait_for_request(int pipe_read);

}  // namespace tovlane
