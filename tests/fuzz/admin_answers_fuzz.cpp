// The one-line answers of the server's admin calls, as any bytes: the first
// line, the owner's link word, the bind word, a word's value and the Auto URL
// are read without a crash, and an accepted Auto URL has its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/accounts.hpp"
#include "admin/admin.hpp"
#include "admin/discord.hpp"
#include "admin/tokens.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovlane;
  const std::string text = decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string line = admin::first_line(text);
  if (line != trim(line) || line.find('\n') != std::string::npos) std::abort();
  (void)owner_said_word(line);
  (void)bound_word(line);
  (void)admin::word_value(line, "scopes=");
  if (const auto url = auto_url_in(text)) {
    if (!url->starts_with("https://") || url->find("/in/auto/") == std::string_view::npos ||
        split_words(*url).size() != 1) {
      std::abort();
    }
  }
  return 0;
}
