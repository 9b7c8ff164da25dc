// The page's command message and the strict JSON reader under it: any bytes
// are either read or refused as a malformed call, within the limits, and the
// wipe of what was read leaves no string with anything in it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "interface/bridge_message.hpp"

namespace {

bool all_strings_empty(const nlohmann::json& value) {
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const auto* item = pending.back();
    pending.pop_back();
    if (item->is_string() && !item->get_ref<const std::string&>().empty()) return false;
    if (item->is_structured()) {
      for (const auto& child : *item) pending.push_back(&child);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovlane;
  const std::string_view text = fuzz::bytes_of(data, size);
  if (auto message = read_bridge_message(text)) {
    wipe_strings(message->args);
    fuzz::check(all_strings_empty(message->args), "the wipe empties every string");
  } else {
    fuzz::check(message.error().starts_with("malformed call"), "a refused message is a malformed call");
  }
  (void)read_strict_json(text, JsonLimits{.max_bytes = 4096, .max_depth = 8});
  return 0;
}
