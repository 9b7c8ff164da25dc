// The pool that runs slow work (children, dialogs, disk walks, network) and
// the settings window's command bodies off the main thread, and the way a
// body waits on it: `run_blocking`.
//
// One hung job must never starve the others, so the pool keeps a few threads
// and starts one more whenever a job arrives and none is idle (up to a high
// cap); the extra threads end after a while without work. A job's exception
// never leaves its thread: `run_blocking` answers it as an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovlane {

class BlockingPool {
 public:
  struct Options {
    std::size_t core = 4;         // threads kept even when idle
    std::size_t max = 256;        // threads at most; beyond it jobs wait in line
    std::chrono::milliseconds linger{std::chrono::seconds(10)};  // idle time before an extra thread ends
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  // Stops taking jobs. Jobs already taken still run; their threads end after
  // them. It does not wait, so a hung job cannot hold up the caller.
  void stop();
  ~BlockingPool();  // stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; false when the pool no longer takes jobs or no thread could be made.
  bool submit(std::move_only_function<void()> job);

  // Threads alive, and how many of them wait for work (for tests and benchmarks).
  std::size_t threads() const;
  std::size_t idle() const;

  // The process's pool, made on first use.
  static BlockingPool& shared();

  struct State;  // shared with the pool's threads; opaque

 private:
  std::shared_ptr<State> state_;
};

// The texts a blocking job that did not finish is answered with.
inline constexpr std::string_view BLOCKING_CANCELLED = "the blocking task was cancelled";
inline constexpr std::string_view BLOCKING_FAILED = "the blocking task failed";

namespace detail {
template <class R>
struct is_text_expected : std::false_type {};
template <class T>
struct is_text_expected<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// Runs the work (a closure answering std::expected<T, std::string>) on the
// pool and waits for it. Call it with no lock held. A job that throws answers
// "the blocking task failed: <what>"; one that never ran (the pool stopped or
// could not start a thread) answers "the blocking task was cancelled".
template <class F>
auto run_blocking(BlockingPool& pool, F&& work) -> std::invoke_result_t<std::decay_t<F>&> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(detail::is_text_expected<R>::value, "run_blocking work answers std::expected<T, std::string>");
  std::promise<R> promise;
  auto answer = promise.get_future();
  const bool queued = pool.submit([promise = std::move(promise), work = std::forward<F>(work)]() mutable {
    std::optional<R> result;
    try {
      result.emplace(work());
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(std::string(BLOCKING_FAILED) + ": " + e.what()));
    } catch (...) {
      result.emplace(std::unexpected(std::string(BLOCKING_FAILED)));
    }
    promise.set_value(std::move(*result));
  });
  if (!queued) return std::unexpected(std::string(BLOCKING_CANCELLED));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(BLOCKING_CANCELLED));
  }
}

// The same on the process's pool.
template <class F>
auto run_blocking(F&& work) {
  return run_blocking(BlockingPool::shared(), std::forward<F>(work));
}

}  // namespace tovlane
