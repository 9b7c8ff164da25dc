// The tray images as compiled into the program: a generated source file
// (drawn by icons/gen_tray_icons.cpp at build time) defines this table.
#pragma once

#include <cstddef>

namespace tovlane::tray_icon_data {

struct Image {
  const char* name;             // e.g. "tray-running-paper"
  const unsigned char* bytes;   // a complete PNG file
  std::size_t size;
};

inline constexpr std::size_t kImageCount = 10;
extern const Image kImages[kImageCount];

}  // namespace tovlane::tray_icon_data
