// The page's answer before its hidden window lets it go: any bytes are read
// without fault, a page is let go only on a plain "holds nothing", and a
// screen taken is a plain name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "interface/page_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovlane;
  const std::string_view text = fuzz::bytes_of(data, size);
  const PageAnswer answer = read_page_answer(text);
  if (!answer.holds) fuzz::check(text.find("false") != std::string_view::npos, "holds nothing only when told so");
  fuzz::check(answer.screen.size() <= 32, "a screen name is short");
  for (char c : answer.screen) {
    fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "a screen name is plain");
  }
  return 0;
}
