#include "base/blocking_pool.hpp"

#include <system_error>
#include <thread>


namespace tovlane {

// Shared by the pool and its threads, so that threads still running a job
// when the pool goes away keep what they need.
struct BlockingPool::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> state);

// Starts one more thread; the caller holds the state's mutex.
bool add_thread(const std::shared_ptr<BlockingPool::State>& state) {
  try {
    std::thread(worker, state).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++state->threads;
  return true;
}

void worker(std::shared_ptr<BlockingPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->stopping) break;
      ++state->idle;
      bool timed_out = false;
      if (state->threads > state->options.core) {
        timed_out = !state->work_ready.wait_for(lock, state->options.linger,
                                                [&] { return !state->jobs.empty() || state->stopping; });
      } else {
        state->work_ready.wait(lock, [&] { return !state->jobs.empty() || state->stopping; });
      }
      --state->idle;
      // An extra thread that found no work in its time ends; the core stays.
      if (timed_out && state->threads > state->options.core) break;
      continue;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure is its own; the thread goes on serving.
    }
    job = nullptr;  // captured values are released outside the pool's lock
    lock.lock();
  }
  --state->threads;
}

}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) {
  if (options.max == 0) options.max = 1;
  if (options.core > options.max) options.core = options.max;
  state_->options = options;
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  if (!job) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->jobs.push_back(std::move(job));
    // Every queued job that no idle thread will take gets a thread of its own.
    if (state_->jobs.size() > state_->idle && state_->threads < state_->options.max) {
      if (!add_thread(state_) && state_->threads == 0) {
        state_->jobs.pop_back();
        return false;
      }
    }
  }
  state_->work_ready.notify_one();
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool pool;
  return pool;
}

}  // namespace tovlane
