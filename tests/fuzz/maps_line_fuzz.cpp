// A line of the kernel's memory map (/proc/self/maps): parsing never crashes,
// and what it gives is a file's range as the line states it.
#include "base/mapped_files.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::bytes_of(data, size);
  if (const auto m = parse_maps_line(line)) {
    fuzz::check(m->start < m->end, "a mapping ends after it starts");
    fuzz::check(m->path.starts_with('/'), "a mapped file has an absolute path");
    fuzz::check(line.find(m->path) != std::string_view::npos, "the path is the line's own");
  }
  return 0;
}
