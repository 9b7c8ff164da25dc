// What a fuzz target states about the code it drives: a broken statement ends
// the process, so AFL++ and the sanitized replay both count it as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace tovlane::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Text as a one-shot run hands a child's output on: decoded lossily.
inline std::string decoded(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : decode_lossy(bytes);
}

}  // namespace tovlane::fuzz
