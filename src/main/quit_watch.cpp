/*
 * A detached thread reads requests from the pipe while attach hands over the application, and both
 * meet in State under its mutex. Whichever comes second, the request or the hand-over, carries the
 * request out.
 */
#include "main/quit_watch.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "main/handlers.hpp"
#include "posix/instance_lock.hpp"
#include "posix/threads.hpp"

namespace tovlane {

// Shared with the thread, so it outlives the QuitWatch object if that goes first.
struct QuitWatch::State {
  std::mutex mutex;
  std::condition_variable attached;
  SharedApp* app = nullptr;
  std::function<void()> reopen;
  bool pending = false;         // a quit came before the hand-over
  bool pending_reopen = false;  // a reopen came before the hand-over
  std::chrono::milliseconds grace;
  std::function<void()> end_now;
};

QuitWatch::QuitWatch(int pipe_read, std::chrono::milliseconds grace, std::function<void()> end_now)
    : state_(std::make_shared<State>()) {
  state_->grace = grace;
  state_->end_now = end_now ? std::move(end_now) : [] {
    std::fflush(nullptr);
    ::_exit(0);
  };
  start_detached([state = state_, pipe_read] {
    // A read error or the pipe's end counts as a quit too.
    while (wait_for_request(pipe_read) == PipeRequest::Reopen) {
      std::unique_lock lock(state->mutex);
      if (state->app == nullptr) {
        state->pending_reopen = true;
        continue;
      }
      // Copied so that the callback runs with the mutex released.
      auto reopen = state->reopen;
      lock.unlock();
      if (reopen) reopen();
    }
    std::unique_lock lock(state->mutex);
    if (state->app == nullptr) {
      state->pending = true;
      // A hand-over within the grace ends this thread quietly: attach has seen pending and passes
      // the quit on itself.
      if (state->attached.wait_for(lock, state->grace, [&] { return state->app != nullptr; })) return;
      lock.unlock();
      state->end_now();
      return;
    }
    SharedApp& shared = *state->app;
    lock.unlock();
    quit_from_outside(shared);
  });
}

void QuitWatch::attach(SharedApp& shared, std::function<void()> reopen) {
  bool pass_on = false;
  bool reopen_now = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->app != nullptr) return;
    state_->app = &shared;
    state_->reopen = reopen;
    pass_on = state_->pending;
    // An early quit wins over an early reopen, so no window is shown for an app about to stop.
    reopen_now = state_->pending_reopen && !pass_on;
  }
  state_->attached.notify_all();
  if (pass_on) quit_from_outside(shared);
  if (reopen_now && reopen) reopen();
}

}  // namespace tovlane
