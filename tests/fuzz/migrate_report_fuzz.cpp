// The migrate report reader over arbitrary child output: the bytes are cut
// into lines as the reader threads cut them and fed to one report; the last
// byte doubles as an exit code for the failure verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/migrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tovlane::MigrateReport report;
  std::uint64_t finished = 0;
  for (std::size_t start = 0; start <= bytes.size();) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    const auto line = bytes.substr(start, nl - start);
    tovlane::parse_migrate_line(report, line);
    (void)tovlane::clip_of_key(report, line);
    // Finished bytes only grow (they saturate rather than wrap).
    if (report.finished_bytes < finished) std::abort();
    finished = report.finished_bytes;
    start = nl + 1;
  }
  if (tovlane::copied_bytes(report) < report.finished_bytes) std::abort();
  const std::int32_t code = size == 0 ? 0 : static_cast<std::int8_t>(data[size - 1]);
  (void)tovlane::migrate_failure_kind(code, bytes);
  return 0;
}
