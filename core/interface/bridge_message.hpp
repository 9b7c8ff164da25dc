// A command message from a page, as the bridge sends it: one JSON object
// {"cmd": <text>, "args": <any value, null when missing>, "holds": <the tag
// of the answer the page holds for a call it repeats, when it holds one>}.
// It is read strictly (no repeated key, bounded size and nesting: a page is
// outside input) and nothing of it but the command's name, its arguments and
// the tag outlives the read; the arguments may carry secrets, so whoever ends
// up holding them wipes them (wipe_strings).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/secret_json.hpp"

namespace tovlane {

// Far above any form the pages send, far below what could hurt.
inline constexpr JsonLimits BRIDGE_MESSAGE_LIMITS{.max_bytes = std::size_t{1} << 20, .max_depth = 32};

struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;
  // Anything but a whole number that is not negative counts as holding none.
  std::optional<std::uint64_t> holds;
};

// The message, or the answer for the page: "malformed call", with the reason
// after a colon when the text itself was refused.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text);

}  // namespace tovlane
