// The five storage providers as the settings page offers them (a card each:
// its label, its hint, its walkthrough and what choosing it means), and the
// labels a provider word is shown by.
#pragma once

#include <string_view>

namespace tovlane {

inline constexpr std::string_view LOCAL_LABEL = "This Mac or a NAS";
inline constexpr std::string_view LOCAL_LIVE_LABEL = "This Mac";
inline constexpr std::string_view LOCAL_HINT =
    "Clips live in a folder here; the link plays from this Mac through Cloudflare's tunnel. Their terms reserve "
    "video for a bucket — at this size the worst on record is an email.";

struct ProviderCard {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
  std::string_view steps;
  std::string_view consequence;
};

// The five storage providers, in order; the first four are buckets.
inline constexpr ProviderCard PROVIDER_CARDS[] = {
    {"r2", "Cloudflare R2", "10 GB free · egress free", "R2 steps", ""},
    {"b2", "Backblaze B2", "10 GB free · no card", "B2 steps", ""},
    {"s3", "Amazon S3", "no free tier", "S3 steps", ""},
    {"other", "Another bucket", "any S3-compatible", "Bucket steps", ""},
    {"local", LOCAL_LABEL, LOCAL_HINT, "", "One copy, on this Mac. Back up the folder and you have everything."},
};

// The card label of a provider word (trimmed); empty for a word that names none.
std::string_view provider_label(std::string_view provider);
// The same, except that a folder reads "This Mac".
std::string_view provider_live_label(std::string_view provider);

}  // namespace tovlane
