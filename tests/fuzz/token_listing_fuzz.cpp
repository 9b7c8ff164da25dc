// The upload-token listing ("admin tokens list") as any bytes: every row kept
// has a valid token id and printable fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/admin.hpp"
#include "admin/tokens.hpp"
#include "base/text.hpp"
#include "supervision/server_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovlane;
  const std::string listing = decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& row : parse_tokens(listing)) {
    if (!is_token_id(row.id)) std::abort();
    for (const auto* field : {&row.name, &row.scopes, &row.created, &row.last_used})
      if (!admin::readable_line(*field)) std::abort();
  }
  return 0;
}
