/*
 * Turns a page's JSON text into a BridgeMessage by a strict read, a transfer of the wanted fields
 * and a wipe of the tree that remains.
 */
#include "interface/bridge_message.hpp"

#include <utility>

namespace tovlane {

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  auto message = read_strict_json(text, BRIDGE_MESSAGE_LIMITS);
  if (!message) return std::unexpected("malformed call: " + message.error());
  BridgeMessage out;
  bool shaped = false;
  if (message->is_object()) {
    const auto cmd = message->find("cmd");
    if (cmd != message->end() && cmd->is_string()) {
      shaped = true;
      out.cmd = cmd->get<std::string>();
      // Moved rather than copied, so the tree keeps no second copy of the arguments. Without a
      // text "cmd" they stay in the tree for the wipe.
      if (const auto args = message->find("args"); args != message->end()) out.args = std::move(*args);
      if (const auto holds = message->find("holds"); holds != message->end() && holds->is_number_unsigned())
        out.holds = holds->get<std::uint64_t>();
    }
  }
  // The rest of the message (and the arguments of a refused one) is wiped here.
  wipe_strings(*message);
  if (!shaped) return std::unexpected("malformed call");
  return out;
}

}  // namespace tovlane
