#include "storage/provider_cards.hpp"

#include "base/text.hpp"

namespace tovlane {

std::string_view provider_label(std::string_view provider) {
  const auto word = trim(provider);
  for (const auto& card : PROVIDER_CARDS) {
    if (card.id == word) return card.label;
  }
  return "";
}

std::string_view provider_live_label(std::string_view provider) {
  return trim(provider) == "local" ? LOCAL_LIVE_LABEL : provider_label(provider);
}

}  // namespace tovlane
