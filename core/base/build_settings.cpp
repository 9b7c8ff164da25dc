/*
 * Tells a filled-in build setting from an empty or placeholder one.
 */
#include "base/build_settings.hpp"

#include "base/text.hpp"

namespace tovlane {

bool is_real_value(std::string_view text) {
  const auto t = trim(text);
  return !t.empty() && !t.starts_with("REPLACE_ME_");
}

}  // namespace tovlane
