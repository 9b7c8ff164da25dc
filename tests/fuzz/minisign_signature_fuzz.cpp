// The minisign signature and public-key readers, and verification against a
// fixed key, over any bytes a release could carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tovlane::minisign::parse_public_key(text);
  (void)tovlane::minisign::parse_public_key_base64(text);
  static const auto key =
      tovlane::minisign::parse_public_key("RWR3KzyTytH2KqV5Xlkn3VoifT9jmy4nTeCTyXlFcgcoxJ41N78Yekig");
  if (const auto sig = tovlane::minisign::parse_signature(text); sig && key) {
    if (tovlane::minisign::verify(*key, *sig, text)) __builtin_trap();  // nobody holds this key's secret half
  }
  return 0;
}
