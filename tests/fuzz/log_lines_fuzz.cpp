// The app log over any bytes: every append writes exactly one line, and no
// line holds a control character (a tab aside), so no text from any source
// can forge a line or drive the terminal of whoever reads the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/logs.hpp"
#include "fuzz/fuzz_check.hpp"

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
  std::size_t appended = 0;
  for (std::string_view rest = bytes.empty() ? bytes : bytes.substr(1);; ++appended) {
    const auto at = rest.find(split);
    check(log->append(rest.substr(0, at)).has_value(), "the line is written");
    if (at == std::string_view::npos) {
      ++appended;
      break;
    }
    rest.remove_prefix(at + 1);
  }
  std::ifstream in(log->path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  check(text.size() == log->size(), "the size is what was written");
  check(!text.empty() && text.back() == '\n', "the last line is whole");
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++lines;
      continue;
    }
    check((c >= 0x20 || c == '\t') && c != 0x7F, "no C0 control or DEL in a line");
    check(!(c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F),
          "no C1 control in a line");
  }
  check(lines == appended, "one line an append");
  return 0;
}
