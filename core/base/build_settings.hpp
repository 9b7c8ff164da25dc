// Settings fixed by this build (not the owner's choices).
#pragma once

#include <string_view>

namespace tovlane {

// The version a build carries when its build settings name none.
inline constexpr std::string_view DEFAULT_VERSION = "0.9.19";

// The four characters the Pass portal puts at the start of every Pass token;
// the log's redaction and the token check use the same value.
inline constexpr std::string_view PASS_TOKEN_PREFIX = "tvp_";

// The three characters the media server puts before the secret word of every
// upload token it lists ("<id> <prefix><rest> name=... scopes=..."); the
// token listing recognises its lines by them.
inline constexpr std::string_view UPLOAD_TOKEN_PREFIX = "up_";

// The domain under which Pass names live: a Pass name "box" is reached at
// "https://box.tovlane.net".
inline constexpr std::string_view PUBLIC_DOMAIN = "tovlane.net";

// Whether this build carries a Discord identity of its own; the server gets
// the Discord variables only when it does.
inline constexpr bool DISCORD_AVAILABLE = true;

// The Discord application of this build: its id (19 decimal digits) and its
// public key (64 lower-case hexadecimal characters). The key verifies
// Discord's signed interactions; it is public by nature.
inline constexpr std::string_view DISCORD_APP_ID = "1291847206583910452";
inline constexpr std::string_view DISCORD_PUBLIC_KEY =
    "5c3e9a1f47b2d80e6a19c4f3b7d2e85a0f9c61b4e7d3a2c58b0e1f6a94d7c3b2";

static_assert(DISCORD_APP_ID.size() == 19);
static_assert(DISCORD_PUBLIC_KEY.size() == 64);

// A trimmed value is real when it is not empty and is not a "REPLACE_ME_" placeholder.
bool is_real_value(std::string_view text);

}  // namespace tovlane
