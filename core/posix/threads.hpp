// Threads with a chosen stack size (the long-lived threads use 2 MiB, the
// configuration build 8 MiB). A thread that cannot be made ends the process:
// the application cannot run without it.
#pragma once

#include <cstddef>
#include <functional>

namespace tovlane {

inline constexpr std::size_t THREAD_STACK = 2u << 20;

// Starts a detached thread running fn.
void start_detached(std::function<void()> fn, std::size_t stack = THREAD_STACK);
// The same for a short-lived helper thread the app can do without: false when
// it could not be made (fn is then dropped without running).
bool try_start_detached(std::function<void()> fn, std::size_t stack = THREAD_STACK);
// Runs fn on a new thread and waits for it.
void run_and_join(std::function<void()> fn, std::size_t stack);

}  // namespace tovlane
