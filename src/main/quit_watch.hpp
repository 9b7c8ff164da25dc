// The quit pipe's watcher, running from the moment the lock is taken, so that
// SIGTERM, SIGINT, SIGHUP and "--quit" are heard during start-up too. Until
// the setup step hands it the application, a request waits a short grace for
// that hand-over and otherwise ends the stalled start-up at once (nothing of
// the application runs yet that would need stopping); a request that came
// early is passed on at the hand-over. From then on a request goes through
// the orderly quit. One quit is read; later bytes stay in the pipe.
// A reopen (a second launch of the program) shows the window again and the
// watcher reads on; one that came before the hand-over is passed on there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "state/app.hpp"

namespace tovlane {

inline constexpr std::chrono::seconds STARTUP_QUIT_GRACE{2};

class QuitWatch {
 public:
  // Starts the watcher thread on the pipe's read end, which stays open for the
  // life of the process. `end_now` ends a stalled start-up; by default the
  // process exits with status 0.
  explicit QuitWatch(int pipe_read, std::chrono::milliseconds grace = STARTUP_QUIT_GRACE,
                     std::function<void()> end_now = {});

  // Hands over the application and what a reopen does (called on the
  // watcher's thread); a request that came before is passed on now.
  void attach(SharedApp& shared, std::function<void()> reopen = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovlane
