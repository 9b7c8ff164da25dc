// Settings fixed by this build (not the owner's choices).
#pragma once

#include <string_view>

namespace tovlane {

// The four characters the Pass portal puts at the start of every Pass token;
// the log's redaction and the token check use the same value.
inline constexpr std::string_view PASS_TOKEN_PREFIX = "tvp_";

}  // namespace tovlane
