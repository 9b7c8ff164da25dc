// The ShareX document a mint prints, as any bytes: an accepted one is a
// single JSON object naming this server's uploader with an Authorization
// header, whatever else it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "admin/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tovlane::is_sxcu_document(text)) return 0;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || doc.value("Name", "") != "Tovlane" || doc.value("RequestMethod", "") != "POST" ||
      !doc["Headers"].is_object() || !doc["Headers"].contains("Authorization")) {
    std::abort();
  }
  return 0;
}
