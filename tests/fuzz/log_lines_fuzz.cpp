// The app log over any bytes: every append writes exactly one line, and each
// line is what log_line_check.hpp asks of it, reading back to the redacted
// text that was appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/logs.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/log_line_check.hpp"

namespace {
const std::string& folder() {
  static const std::string made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovlane-fuzz-log-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return made;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tovlane::fuzz::check;
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  auto log = tovlane::LogFile::open(folder());
  check(log.has_value(), "the log opens");
  // The input's first byte splits it into lines: a line may carry anything,
  // its own "\n" included.
  const std::string_view bytes = tovlane::fuzz::bytes_of(data, size);
  const char split = bytes.empty() ? '\0' : bytes.front();
  std::vector<std::string_view> appended;
  for (std::string_view rest = bytes.empty() ? bytes : bytes.substr(1);;) {
    const auto at = rest.find(split);
    appended.push_back(rest.substr(0, at));
    check(log->append(appended.back()).has_value(), "the line is written");
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::ifstream in(log->path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  check(text.size() == log->size(), "the size is what was written");
  check(!text.empty() && text.back() == '\n', "the last line is whole");
  std::size_t lines = 0;
  for (std::string_view rest = text; !rest.empty(); ++lines) {
    const auto nl = rest.find('\n');
    check(lines < appended.size(), "one line an append");
    tovlane::fuzz::check_log_line(rest.substr(0, nl), tovlane::redact(appended[lines]));
    rest.remove_prefix(nl + 1);
  }
  check(lines == appended.size(), "one line an append");
  return 0;
}
