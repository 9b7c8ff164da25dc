/*
 * Holds the fixed table of provider cards and looks labels up in it by trimmed id. The folder
 * card's texts are built at start-up from the platform's words, and the lookups return views into
 * strings that live as long as the program.
 */
#include "storage/provider_cards.hpp"

#include "base/platform_words.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

const std::string THIS_COMPUTER(platform_words().this_computer);
const std::string LOCAL_CONSEQUENCE = "One copy, on " + THIS_COMPUTER + ". Back up the folder and you have everything.";

}  // namespace

// Defined in this order, so each is made before the next one reads it.
const std::string LOCAL_LABEL = capitalized(THIS_COMPUTER) + " or a NAS";
const std::string LOCAL_LIVE_LABEL = capitalized(THIS_COMPUTER);
const std::string LOCAL_HINT = "Clips live in a folder here; the link plays from " + THIS_COMPUTER +
                               " through Cloudflare's tunnel. Their terms reserve video for a bucket — at this "
                               "size the worst on record is an email.";

// The cards hold views, not copies, so the strings they name must be defined above and never
// change. Code in another file that runs during static initialization can't rely on this table
// being filled yet.
const std::array<ProviderCard, 5> PROVIDER_CARDS = {{
    {"r2", "Cloudflare R2", "10 GB free · egress free", "R2 steps", ""},
    {"b2", "Backblaze B2", "10 GB free · no card", "B2 steps", ""},
    {"s3", "Amazon S3", "no free tier", "S3 steps", ""},
    {"other", "Another bucket", "any S3-compatible", "Bucket steps", ""},
    {"local", LOCAL_LABEL, LOCAL_HINT, "", LOCAL_CONSEQUENCE},
}};

std::string_view provider_label(std::string_view provider) {
  const auto word = trim(provider);
  for (const auto& card : PROVIDER_CARDS) {
    if (card.id == word) return card.label;
  }
  return "";
}

std::string_view provider_live_label(std::string_view provider) {
  // " local " gives the live label without "or a NAS"; "r2" falls through to its card label.
  return trim(provider) == "local" ? std::string_view(LOCAL_LIVE_LABEL) : provider_label(provider);
}

}  // namespace tovlane
