// The server's statistics output ("admin stats --no-storage") as a run hands
// it on (decoded lossily): reading the counts never crashes.
#include "fuzz/fuzz_check.hpp"
#include "supervision/doctor.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)parse_server_stats(fuzz::decoded(fuzz::bytes_of(data, size)));
  return 0;
}
