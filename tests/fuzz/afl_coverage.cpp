// Coverage for AFL++ without its compiler plugin, which refuses any g++ but
// the exact build it was made against. Every object of a fuzz build is
// compiled with g++'s -fsanitize-coverage=trace-pc, which calls this at each
// basic block; it counts the edge between the last two blocks in the map that
// AFL++'s runtime (afl-compiler-rt.o) shares with afl-fuzz, as AFL's own
// instrumentation does. The runtime and AFL++'s driver (libAFLDriver.a) do
// the rest: fork server, persistent runs, the test case in shared memory.
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;

namespace {
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;  // AFL++'s default map of 64 KiB
thread_local std::uintptr_t previous = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize("undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = ((pc >> 4) ^ (pc << 8) ^ (pc >> 20)) & kMapMask;
  ++__afl_area_ptr[here ^ previous];
  previous = here >> 1;
}
