// The page's command message and the strict JSON reader under it: any bytes
// are either read or refused with a sentence, within the limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = tovlane::read_bridge_message(text)) tovlane::wipe_strings(message->args);
  (void)tovlane::read_strict_json(text, tovlane::JsonLimits{.max_bytes = 4096, .max_depth = 8});
  return 0;
}
