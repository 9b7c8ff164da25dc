// Processes an earlier image of this process left behind. The restart into a
// new build replaces the program in place (an exec), so what the old build had
// running (its window's WebKit helpers) stays this process's children, and
// nothing in the new build knows them: once they end, nobody would reap them.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovlane {

// Ends this process's children (SIGTERM; SIGKILL for those still running after
// `grace`) and reaps them; answers how many there were. Only for the very
// start of the program, before it starts any child of its own: a fresh
// process has none, so every child then is an earlier image's.
std::size_t end_inherited_children(std::chrono::milliseconds grace);

}  // namespace tovlane
