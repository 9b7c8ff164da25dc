// What a supervised child prints: the line as the log writes it (its secrets
// removed, then escaped) and the pass edge's event line. Any bytes are
// cleaned or refused, never crash, and the written line is what
// log_line_check.hpp asks of every log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/logs.hpp"
#include "base/secret.hpp"
#include "fuzz/log_line_check.hpp"
#include "supervision/supervisor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<tovlane::Secret> secrets;
  secrets.emplace_back("s3cr3t");
  secrets.emplace_back(line.substr(0, 8));  // a secret taken from the line itself
  const auto redacted = tovlane::redact_values(line, secrets);
  tovlane::fuzz::check_log_line(tovlane::escape_controls(redacted), redacted);
  (void)tovlane::parse_pass_edge_line(line);
  return 0;
}
