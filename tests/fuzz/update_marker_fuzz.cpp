// The arrival marker's verdict and the version rules over any bytes another
// build (or anything else) left in the state folder.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "updates/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto outcome = tovlane::judge_marker(text, "0.9.19");
  if (const auto* a = std::get_if<tovlane::MarkerOutcome::Arrived>(&outcome.value)) {
    if (a->to != "0.9.19" || !tovlane::is_newer_version(a->from, a->to)) __builtin_trap();
  }
  const auto split = text.find('\n');
  const auto current = text.substr(0, split);
  const auto candidate = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  if (tovlane::is_newer_version(current, candidate) && tovlane::is_newer_version(candidate, current)) __builtin_trap();
  (void)tovlane::parse_version(text);
  return 0;
}
