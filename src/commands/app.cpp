/*
 * Carries out the settings window's basic commands on the one shared App. A body locks the App,
 * reads or changes it, and answers the view rebuilt from it; quitting and opening a place answer
 * null instead. Settings are edited on a copy of the config and saved first, and the restart or
 * the keep-awake request follows once the save has succeeded. Opening has two stages: a place name
 * becomes an address or folder under the lock, and the desktop is asked to open it after the lock
 * is released.
 */
#include "commands/app.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "base/platform_words.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "interface/ui.hpp"
#include "supervision/env.hpp"

namespace tovlane {
namespace {

// Counted on the App's own millisecond clock, from the moment the cap is saved.
constexpr std::uint64_t CAP_SAVED_STATS_DELAY_MS = 10000;

// The hosts of the providers' own set-up pages, settings of this build.
constexpr std::string_view CLOUDFLARE_DASHBOARD_HOST = "dash.cloudflare.com";
constexpr std::string_view BACKBLAZE_WEB_HOST = "www.backblaze.com";
constexpr std::string_view BACKBLAZE_SECURE_HOST = "secure.backblaze.com";

// Joins the parts as they are: `path` must bring its own leading slash, and nothing is escaped.
std::string https(std::string_view host, std::string_view path) {
  return std::string("https") + "://" + std::string(host) + std::string(path);
}

// A valid Pass name is exactly what has a Pass settings page.
bool is_pass_name(std::string_view name) { return pass_settings_url(name).has_value(); }

}  // namespace

std::uint64_t cap_bytes(double gb) {
  // Written as a negation so that NaN, which fails every comparison, also ends as 0.
  if (!(gb > 0) || !std::isfinite(gb)) return 0;
  // A tiny positive size can still round to 0: 4e-10 GB is 0.4 bytes.
  const double bytes = std::round(gb * 1e9);
  // 2^64 is the first double past the largest u64.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Casting a double outside the integer's range is undefined, so the check above has to come
  // first. 1.5 GB arrives here as 1500000000.
  return static_cast<std::uint64_t>(bytes);
}

std::string version_text(std::string_view app_version) {
  return "Tovlane " + std::string(app_version) + " · server " + std::string(SERVER_VERSION);
}

nlohmann::ordered_json providers_json() {
  auto out = nlohmann::ordered_json::array();
  for (const auto& card : PROVIDER_CARDS) {
    // The card list also holds the local store, which is not a bucket provider.
    if (card.id == "local") continue;
    out.push_back(nlohmann::ordered_json::array({card.id, card.label}));
  }
  return out;
}

Answer ui_state_command(CommandContext& ctx) {
  std::lock_guard lock(ctx.shared.mutex);
  return build_ui_state(ctx.shared.app).to_json();
}

Answer start_command(CommandContext& ctx) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // A restore keeps the server down until it ends, and then starts it itself.
  if (app.restoring) return std::unexpected(std::string("not now"));
  app.supervisor.start();
  app.log("supervisor: start");
  return build_ui_state(app).to_json();
}

Answer stop_command(CommandContext& ctx) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // Cleared before the stop, so that a restart still pending does not bring the server back after
  // the owner's Stop.
  app.supervisor.restart_after_stop = false;
  app.supervisor.stop();
  // A restore under way would start the server when it ends: the owner's
  // Stop is its last word.
  if (app.restoring) app.restore_stop_asked = true;
  app.log("supervisor: stop");
  return build_ui_state(app).to_json();
}

Answer quit_command(CommandContext& ctx) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  app.log("supervisor: quit requested");
  app.request_quit();
  return nullptr;
}

Answer save_cap(CommandContext& ctx, double gb, bool hard) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  Config config = app.config();
  config.cap.bytes = cap_bytes(gb);
  // A hard limit needs a size: with `gb` 0 and `hard` true, the saved flag is false.
  config.cap.hard = hard && config.cap.bytes != 0;
  if (auto saved = app.save_config(std::move(config)); !saved) return std::unexpected(saved.error());
  // The cap is already saved at this point. If no restart is made, the command still succeeds and
  // just leaves out the log line.
  if (app.ready() && app.restart_on_saved_values()) app.log("supervisor: restarting on the new cap");
  // The page shows "saved" until the monitor's next reading, which comes early.
  app.monitor.stats_refresh = true;
  // Saturating, so a clock near its maximum cannot wrap round to a time in the past. At 50000 ms
  // the next reading falls due at 60000.
  app.monitor.next_stats_at = saturating_add(app.ms_since_clock_base(), CAP_SAVED_STATS_DELAY_MS);
  return build_ui_state(app).to_json();
}

Answer apply_settings(CommandContext& ctx, bool updates_enabled, bool apply_automatically, bool keep_awake,
                      bool open_hidden) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  Config config = app.config();
  config.updates.enabled = updates_enabled;
  config.updates.apply_automatically = apply_automatically;
  config.keep_awake = keep_awake;
  config.open_hidden = open_hidden;
  // Saved before the system is asked: a refused keep-awake request leaves the setting saved and is
  // reported through the view, not as an error.
  if (auto saved = app.save_config(std::move(config)); !saved) return std::unexpected(saved.error());
  // The update switches and open_hidden take effect where they are read.
  const bool applied = ctx.set_keep_awake && ctx.set_keep_awake(keep_awake);
  // Flagged only when a hold was wanted. A release that fails is logged below but not shown as
  // refused.
  app.keep_awake_refused = keep_awake && !applied;
  if (!applied) app.log("settings: " + std::string(platform_words().system) + " refused the keep-awake request");
  return build_ui_state(app).to_json();
}

std::optional<std::string> setup_help_link(std::string_view key) {
  if (key == "r2-account") return https(CLOUDFLARE_DASHBOARD_HOST, "/sign-up");
  if (key == "r2-plan") return https(CLOUDFLARE_DASHBOARD_HOST, "/?to=/:account/r2/overview");
  if (key == "r2-token") return https(CLOUDFLARE_DASHBOARD_HOST, "/profile/api-tokens");
  if (key == "b2-account") return https(BACKBLAZE_WEB_HOST, "/sign-up/cloud-storage");
  if (key == "b2-keys") return https(BACKBLAZE_SECURE_HOST, "/app_keys.htm");
  return std::nullopt;
}

// Fixed names are tried first, then the two prefixed families. The caller must hold the App lock,
// since the config is read by reference.
std::expected<std::string, std::string> resolve_place(App& app, std::string_view place) {
  const Config& config = app.config();
  const std::string local = local_url(config.port);
  if (place == "logs") return app.paths().logs;
  if (place == "drop") return app.paths().capture;
  if (place == "local") return local;
  if (place == "public") {
    const auto name = trim(config.name);
    // The public address needs both a stored token and a valid Pass name; until then "public"
    // opens the local address.
    if (app.secret_exists("pass-token") && is_pass_name(name)) return public_url(name);
    return local;
  }
  if (place == "portal") return https(PORTAL_HOST, "/claim");
  if (place == "web-settings") {
    if (auto url = pass_settings_url(config.name)) return *url;
    return std::unexpected(std::string("web-settings is not somewhere this app opens yet"));
  }
  std::optional<std::string> found;
  // Both prefixes are six characters long, so `substr(6)` leaves the key: "setup:r2-token" gives
  // "r2-token". An unknown key finds nothing and falls through to the refusal at the end.
  if (place.starts_with("steps:")) found = local_setup_url(config.port, place.substr(6));
  if (place.starts_with("setup:")) found = setup_help_link(place.substr(6));
  if (found) return *found;
  return std::unexpected(std::string(place) + " is not somewhere this app opens");
}

std::expected<void, std::string> open_place(SharedApp& shared, ShellApi& shell, std::string_view place) {
  std::expected<std::string, std::string> target;
  {
    std::lock_guard lock(shared.mutex);
    target = resolve_place(shared.app, place);
  }
  // The opener may be slow to start a browser; the lock is already released.
  if (!target) return std::unexpected(std::move(target.error()));
  return shell.open_uri(*target);
}

Answer open_command(CommandContext& ctx, std::string_view place) {
  if (auto opened = open_place(ctx.shared, ctx.shell, place); !opened) return std::unexpected(opened.error());
  return nullptr;
}

}  // namespace tovlane
