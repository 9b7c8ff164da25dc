// The guided set-up's small pieces that need no network: its progress words,
// the fresh bucket name and the store record a made bucket becomes.
#pragma once

#include <string>
#include <string_view>

#include "app/config.hpp"
#include "state/app.hpp"

namespace tovlane {

// The step words, in order (step 3 is the end word "ready").
inline constexpr std::string_view SETUP_STEP_WORDS[] = {"making the bucket", "making a key", "checking", "ready"};

// Writes the word of a step number (0 to 3) into the set-up's state.
void set_setup_step(App::SetupState& setup, int step);
// "ready" when `ready`, else the word.
void set_setup_state(App::SetupState& setup, bool ready, std::string_view word);

// "tovlane-" and six characters of [a-z0-9] drawn from the system's random source.
std::string new_bucket_name();

// The store of a card made by the set-up (or checked as a picked card): the
// texts trimmed, no region, no folder, path-style only for "other".
Storage storage_from_setup(std::string_view provider, std::string_view endpoint, std::string_view bucket,
                           bool force_path_style, std::string_view key_prefix);

}  // namespace tovlane
