// The single-instance lock on "app.lock", the quit pipe its holder listens
// on, the signal handler that feeds that pipe, and the "--quit" request.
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

// Takes the lock in the state folder (retrying for LOCK_WAIT_SECS), writes the
// process id, installs the quit pipe and the SIGTERM/SIGINT/SIGHUP handler.
// Busy: another instance holds it. Unavailable: the app runs without lock and pipe.
LockResult take_instance_lock(const std::string& state_dir,
                              std::chrono::milliseconds wait = LOCK_WAIT_SECS,
                              std::chrono::milliseconds retry = LOCK_RETRY_MS);

// Asks the instance holding the lock to quit (SIGTERM after checking that the
// id in "app.lock" runs this same program). Silent in every case.
void request_running_instance_quit(const std::string& state_dir);

// The write end of the quit pipe, -1 until the lock's holder made it.
extern std::atomic<int> QUIT_PIPE_FD;

// The signal handler: writes one byte to the quit pipe (async-signal-safe).
extern "C" void on_quit_signal(int);

// Blocks until a byte arrives on the quit pipe (or the pipe closes); answers
// whether a quit was asked for.
bool wait_for_quit_byte(int pipe_read);

}  // namespace tovlane
