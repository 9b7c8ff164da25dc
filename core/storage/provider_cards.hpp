// The five storage providers as the settings page offers them (a card each:
// its label, its hint, its walkthrough and what choosing it means), and the
// labels a provider word is shown by. The folder card speaks of this computer
// in the platform's words.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tovlane {

extern const std::string LOCAL_LABEL;       // "This computer or a NAS"
extern const std::string LOCAL_LIVE_LABEL;  // "This computer"
extern const std::string LOCAL_HINT;

struct ProviderCard {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
  std::string_view steps;
  std::string_view consequence;
};

// The five storage providers, in order; the first four are buckets.
extern const std::array<ProviderCard, 5> PROVIDER_CARDS;

// The card label of a provider word (trimmed); empty for a word that names none.
std::string_view provider_label(std::string_view provider);
// The same, except that a folder reads LOCAL_LIVE_LABEL.
std::string_view provider_live_label(std::string_view provider);

}  // namespace tovlane
