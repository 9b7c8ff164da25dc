// A process's line in the kernel's table (/proc/<pid>/stat): parsing never
// crashes, and a line it reads has a real process id.
#include "fuzz/fuzz_check.hpp"
#include "posix/proc_table.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto s = parse_proc_stat(fuzz::bytes_of(data, size))) fuzz::check(s->pid > 0, "a process id is positive");
  return 0;
}
