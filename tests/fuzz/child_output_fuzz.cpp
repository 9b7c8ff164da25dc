// What a supervised child prints: the line as the log takes it (its secrets
// removed, controls escaped) and the pass edge's event line. Any bytes are
// cleaned or refused, never crash, and the cleaned line holds no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/logs.hpp"
#include "base/secret.hpp"
#include "supervision/supervisor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<tovlane::Secret> secrets;
  secrets.emplace_back("s3cr3t");
  secrets.emplace_back(line.substr(0, 8));  // a secret taken from the line itself
  const auto logged = tovlane::child_line_for_log(line, secrets);
  for (const char c : logged) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) std::abort();
  }
  (void)tovlane::parse_pass_edge_line(line);
  return 0;
}
