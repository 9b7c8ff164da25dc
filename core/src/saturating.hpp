// Unsigned 64-bit sums and products that stop at the largest value instead of
// wrapping: times plus intervals, counts added up from outside input.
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

}  // namespace tovlane
