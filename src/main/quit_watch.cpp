#include "main/quit_watch.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "main/handlers.hpp"
#include "posix/instance_lock.hpp"
#include "posix/threads.hpp"

namespace tovlane {

struct QuitWatch::State {
  std::mutex mutex;
  std::condition_variable attached;
  SharedApp* app = nullptr;
  bool pending = false;  // a request came before the hand-over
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
    (void)wait_for_quit_byte(pipe_read);  // a read error or the pipe's end counts as a request too
    std::unique_lock lock(state->mutex);
    if (state->app == nullptr) {
      state->pending = true;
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

void QuitWatch::attach(SharedApp& shared) {
  bool pass_on = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->app != nullptr) return;
    state_->app = &shared;
    pass_on = state_->pending;
  }
  state_->attached.notify_all();
  if (pass_on) quit_from_outside(shared);
}

}  // namespace tovlane
