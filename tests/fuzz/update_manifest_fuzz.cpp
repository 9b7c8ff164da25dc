// The release manifest reader over any bytes the update server might send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = tovlane::parse_manifest(text, "linux-x86_64");
  if (release && (release->url.rfind("https://", 0) != 0 || release->size == 0)) __builtin_trap();
  return 0;
}
