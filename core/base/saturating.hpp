// Unsigned 64-bit sums and products that stop at the largest value instead of
// wrapping: times plus intervals, counts added up from outside input; and a
// percentage that cannot overflow.
#pragma once

#include <cstdint>
#include <limits>

namespace tovlane {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > max / a ? max : a * b;
}

// part × 100 ÷ whole rounded half away from zero, at most 100; 0 for no whole.
constexpr std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  using Wide = unsigned __int128;
  const Wide pct = (Wide(part) * 100 + Wide(whole) / 2) / Wide(whole);
  return pct > 100 ? 100 : static_cast<std::uint64_t>(pct);
}

}  // namespace tovlane
