// The release manifest reader over any bytes the update server might send:
// what it accepts has an https address of printable ASCII without a blank.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"

#include "updates/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = tovlane::parse_manifest(text, "linux-x86_64");
  if (release && (release->url.rfind("https://", 0) != 0 || release->size == 0)) __builtin_trap();
  if (release) {
    for (const char c : release->url) tovlane::fuzz::check(c > 0x20 && c < 0x7F, "the address is plain ASCII");
  }
  return 0;
}
