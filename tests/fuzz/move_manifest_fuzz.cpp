// The manifest reader over arbitrary file contents: read whole, read line by
// line, and summed in pieces of every size the first byte picks; the sums agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "storage/migrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::uint64_t> merged;
  for (const auto& entry : tovlane::read_move_manifest(text)) {
    if (entry.key.empty()) std::abort();
    merged[entry.key] = entry.size;
  }
  std::uint64_t sum = 0;
  bool saturated = false;
  for (const auto& [key, bytes] : merged) {
    saturated = saturated || sum + bytes < sum;
    sum = saturated ? UINT64_MAX : sum + bytes;
  }
  if (tovlane::manifest_bytes(text) != sum) std::abort();

  const std::size_t piece = size == 0 ? 1 : data[0] % 17 + 1;
  tovlane::ManifestTally tally;
  for (std::size_t at = 0; at < size; at += piece) tally.feed(text.substr(at, piece));
  tally.finish();
  if (tally.total() != sum) std::abort();
  return 0;
}
