// The server's account listing ("admin users") as any bytes the child may
// print: every account kept has a name that begins as the grammar says and
// holds no control character, and no line beyond the listing limit is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/accounts.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovlane;
  const std::string listing = decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& row : parse_accounts(listing)) {
    const char c = row.name.front();
    const bool starts = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!starts || !admin::readable_line(row.name) || row.name.size() > admin::LISTING_LINE_LIMIT) std::abort();
    if (row.discord && (row.discord == "-" || !admin::readable_line(*row.discord))) std::abort();
  }
  return 0;
}
