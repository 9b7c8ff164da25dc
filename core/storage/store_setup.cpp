/*
 * Turns set-up progress into state words, and the set-up's raw texts into a store record, without
 * touching the App's configuration or keys.
 */
#include "storage/store_setup.hpp"

#include <sodium.h>

#include <cstdint>

#include "base/text.hpp"

namespace tovlane {

void set_setup_step(App::SetupState& setup, int step) {
  // A step outside the table leaves the previous word standing.
  if (step < 0 || step >= static_cast<int>(std::size(SETUP_STEP_WORDS))) return;
  setup.state = std::string(SETUP_STEP_WORDS[step]);
}

void set_setup_state(App::SetupState& setup, bool ready, std::string_view word) {
  setup.state = ready ? std::string("ready") : std::string(word);
}

std::string new_bucket_name() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  [[maybe_unused]] const int ready = sodium_init();  // idempotent
  std::uint64_t h = 0;
  randombytes_buf(&h, sizeof h);
  std::string name = "tovlane-";
  for (int i = 0; i < 6; ++i) {
    // Reads the random number as base-36 digits, lowest first: 37 would give "bbaaaa". Six digits
    // allow 36^6, about 2.2 billion names, so a clash is unlikely but not excluded.
    name += alphabet[h % alphabet.size()];
    h /= alphabet.size();
  }
  return name;
}

Storage storage_from_setup(std::string_view provider, std::string_view endpoint, std::string_view bucket,
                           bool force_path_style, std::string_view key_prefix) {
  Storage s;
  s.provider = std::string(provider);
  s.endpoint = std::string(trim(endpoint));
  s.bucket = std::string(trim(bucket));
  s.region.clear();
  s.key_prefix = std::string(trim(key_prefix));
  s.dir.clear();
  s.force_path_style = provider == "other" && force_path_style;
  return s;
}

}  // namespace tovlane
