// A process's /proc/<pid>/status text: reading which signals it catches never
// crashes, and a mask is read only from a "SigCgt:" line.
#include "fuzz/fuzz_check.hpp"
#include "posix/proc_table.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes_of(data, size);
  if (parse_caught_signals(text)) fuzz::check(text.find("SigCgt:") != std::string_view::npos, "the mask has its line");
  return 0;
}
