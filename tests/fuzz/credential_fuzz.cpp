// "credential.json" as the pass edge (or anything in its place) leaves it:
// reading the Pass name out of it never crashes.
#include "admin/admin.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "supervision/server_values.hpp"
#include "supervision/supervisor.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = credential_name(fuzz::bytes_of(data, size));
  if (name) (void)is_pass_name(trim(*name));
  return 0;
}
