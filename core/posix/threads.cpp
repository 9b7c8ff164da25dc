/*
 * Starts pthreads, which, unlike std::thread, accept a stack size. One helper makes the thread and
 * hands it the callable; its callers differ in whether a failure aborts the process or is
 * reported, and in whether the thread is detached or joined.
 */
#include "posix/threads.hpp"

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tovlane {
namespace {

// The new thread, or none when it could not be made.
std::optional<pthread_t> try_start(std::function<void()> fn, std::size_t stack, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  if (pthread_attr_setstacksize(&attr, stack) != 0) {
    pthread_attr_destroy(&attr);
    return std::nullopt;
  }
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // pthread_create passes a single pointer, and the callable must outlive this frame, so it moves
  // to the heap.
  auto boxed = std::make_unique<std::function<void()>>(std::move(fn));
  auto body = [](void* arg) -> void* {
    std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
    (*own)();
    return nullptr;
  };
  pthread_t thread;
  // On success the thread may already have run and freed the callable, so boxed may only be
  // released afterwards, not read. On failure boxed still owns it and frees it unrun.
  const bool made = pthread_create(&thread, &attr, body, boxed.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return std::nullopt;
  boxed.release();  // the thread owns it now
  return thread;
}

pthread_t start(std::function<void()> fn, std::size_t stack, bool detached) {
  const auto thread = try_start(std::move(fn), stack, detached);
  if (!thread) std::abort();
  return *thread;
}

}  // namespace

void start_detached(std::function<void()> fn, std::size_t stack) { start(std::move(fn), stack, true); }

bool try_start_detached(std::function<void()> fn, std::size_t stack) {
  return try_start(std::move(fn), stack, true).has_value();
}

void run_and_join(std::function<void()> fn, std::size_t stack) {
  // The thread is made joinable, since joining a detached one is undefined.
  if (pthread_join(start(std::move(fn), stack, false), nullptr) != 0) std::abort();
}

}  // namespace tovlane
