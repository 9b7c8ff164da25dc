// The view model: `UiState`, the one picture of the application that the
// settings page paints, built fresh from the locked App for every answer.
// Building it changes nothing and waits for nothing (it only looks whether
// the sidecars are beside the executable). Sizes arrive as text, stages as
// words; no secret enters it (of the Pass token only whether it is stored and
// its length). `to_json` keeps the keys in the order the page expects.
// Every picture carries its `generation`, a number taken when it was built
// that grows with every picture unlike the one before it, so the page can
// tell an older picture that arrived late from the one it already painted;
// the same picture built again keeps its number, and so its very text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app.hpp"
#include "storage/provider_cards.hpp"
#include "supervision/status.hpp"

namespace tovlane {

// The media server's version that goes with this build.
inline constexpr std::string_view SERVER_VERSION = "v2026.10.28";
// The date of the storage walkthroughs the page shows.
inline constexpr std::string_view WALKS_READ = "2026-09-13";

struct TrayView {
  std::string state;
  std::string tooltip;
  std::string icon;
  bool update_ready = false;
  bool moving = false;
};

struct RouteView {
  std::string line;
  bool shown = false;
  bool pass = false;
  bool storage = false;
  bool account = false;
  bool instance = false;
};

struct TokenView {
  bool set = false;
  std::uint64_t length = 0;
  std::string attach;
};

struct CheckView {
  std::string verdict;
  std::string message;
};

struct LiveView {
  std::string provider;
  std::string label;
  std::string bucket;
  bool keys_set = false;
  std::string free;
  std::uint64_t clips = 0;
  std::string size;
  std::string checked_ago;
  std::string verdict;
  std::string change;
};

struct PickedView {
  std::string provider;
  std::string label;
  std::string to;
  std::string endpoint;
  std::string bucket;
  std::string key_prefix;
  bool force_path_style = false;
  std::string folder;
  bool keys_set = false;
  std::string check;
  std::string free;
  std::string needed;
  std::string said;
};

struct KeptView {
  std::string provider;
  std::string label;
  std::string endpoint;
  std::string bucket;
  bool force_path_style = false;
  bool keys_set = false;
};

struct MoveView {
  std::string stage;
  std::uint64_t plan_clips = 0;
  std::string plan_size;
  std::uint64_t clips_done = 0;
  std::uint64_t clips_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string done_size;
  std::string total_size;
  std::uint64_t pct = 0;
  std::uint64_t failed_clips = 0;
  std::string failed_why;
  std::uint64_t new_clips = 0;
  std::uint64_t already_clips = 0;
  std::string said;
  std::string last_move;
  std::string old_store;
  std::uint64_t old_clips = 0;
};

struct CapView {
  std::uint64_t bytes = 0;
  std::uint64_t gb = 0;
  bool hard = false;
  std::uint64_t used_bytes = 0;
  std::string used;
  std::string cap;
  std::uint64_t pct = 0;
  bool saved = false;
};

struct SetupView {
  std::string provider;
  std::string state;
  std::string said;
  bool deleted = false;
  bool unanswered = false;
};

struct StorageView {
  std::string provider;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string key_prefix;
  bool force_path_style = false;
  std::string dir;
  bool keys_set = false;
  std::optional<CheckView> check;
  // providers: always PROVIDER_CARDS
  // walks_read: always WALKS_READ
  LiveView live;
  std::optional<PickedView> picked;
  std::optional<KeptView> kept;
  MoveView move;
  CapView cap;
  std::string registration;
  std::string registration_role;
  SetupView setup;
};

struct DiscordView {
  std::string guild_id;
  std::string account;
  bool available = false;
  std::vector<std::string> accounts;
  bool upload_form = false;
  bool enrich_upload = false;
  std::string bound;
  std::string state;
  std::string owner_id;
  std::string owner_said;
  bool owner_refused = false;
  bool just_me = false;
  std::vector<std::string> linked_accounts;
};

struct SettingsView {
  bool updates_enabled = false;
  bool apply_automatically = false;
  bool keep_awake = false;       // the wish saved, while it holds
  std::string keep_awake_said;  // why it does not hold, or empty
  bool open_hidden = false;
  std::string gpu;
  std::string drop_folder;
  bool drop_watch = false;
  std::string drop_owner;
  std::string log_folder;
  std::string app_version;
  std::string tovlane_version;
};

struct UpdateView {
  std::string stage;
  std::string version;
  std::string said;
  bool installable = false;
  bool available = false;
};

struct CaptureView {
  std::string account;
  std::string sharex_file;
  std::string obs_folder;
  std::string encoder;
  std::vector<App::TokenRow> tokens;
};

struct UiState {
  std::string name;
  std::string host;
  std::string public_url;
  std::string local_url;
  bool running = false;
  TrayView tray;
  RouteView route;
  TokenView token;
  StorageView storage;
  DiscordView discord;
  SettingsView settings;
  UpdateView update;
  CaptureView capture;
  std::vector<std::string> problems;
  // Larger for a picture built later; written after the page's fields.
  std::uint64_t generation = 0;

  // The whole picture with its keys in the page's order.
  nlohmann::ordered_json to_json() const;
  // The same as compact JSON text (no white space; invalid UTF-8 replaced).
  std::string to_text() const;
};

// Builds the picture; the caller holds the App lock, so a picture with a
// larger `generation` saw every change one with a smaller one saw, and one
// built again with nothing changed carries the same number. Never fails.
UiState build_ui_state(App& app);

// ---- The rules the view applies, open for tests and other views ----

// "running", "offline", "disabled", "refused", "paused", or "stopped".
std::string_view status_word(StatusCode code);
// "Not set up · 1 Storage → 2 Account", a done step followed by " ✓".
std::string route_line(bool storage_done, bool account_done);
// "checked 12 s ago", "checked 3 min ago", "checked 2 h ago".
std::string checked_ago_text(std::uint64_t age_ms);
// A move's first failure as one short line: trimmed, one final "." dropped,
// cut to 160 characters followed by "…".
std::string failed_why_text(std::string_view first_failure);
// The folder the folder chooser opens at.
std::string folder_start_dir(const App::PickedCard& picked, const Config& config, const std::string& fallback);
// The move stage's word.
std::string_view move_stage_word(App::MoveStage stage);
// The update line ("now" in milliseconds since the App's `started`).
UpdateView update_view(const App::UpdateState& state, std::uint64_t now, bool updates_possible);

}  // namespace tovlane
