// Building the view from the locked App, screen by screen: the tray line,
// the route, the Pass, the storage screen with its move, Discord, the
// settings, the update line and the capture tools.
#include "interface/ui.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <variant>

#include "app/credentials.hpp"
#include "app/logs.hpp"
#include "base/build_settings.hpp"
#include "base/platform_words.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "interface/tray_model.hpp"
#include "supervision/env.hpp"
#include "supervision/probe.hpp"

namespace tovlane {
namespace {

// Counted in characters, not bytes; the ellipsis added after a cut comes on top.
constexpr std::uint64_t FAILED_WHY_MAX_CHARS = 160;

// Uses the steady clock, so changes to the wall clock do not matter. A base still in the future
// gives 0, where the bare cast to unsigned would give a huge age.
std::uint64_t ms_since(std::chrono::steady_clock::time_point base) {
  const auto d = std::chrono::steady_clock::now() - base;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Trims first, so a provider stored as " local " still counts as a folder.
bool is_folder(std::string_view provider) { return trim(provider) == "local"; }

// A path as the page shows it: text, with bytes that are not UTF-8 as U+FFFD.
std::string path_text(std::string_view path) { return decode_lossy(path); }

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool code_in(StatusCode code, std::initializer_list<StatusCode> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

// An accepted or refused Pass is reported whatever the server is doing. With no state set,
// "waiting" is said only while the sidecar runs under supervision; otherwise the word is empty.
std::string attach_word(const Supervisor& sup) {
  switch (sup.pass_state) {
    case PassState::Waiting:
      return "waiting";
    case PassState::Accepted:
      return "accepted";
    case PassState::Refused:
      return "refused";
    case PassState::Unset:
      break;
  }
  const bool supervising = std::holds_alternative<Phase::Supervising>(sup.phase.value);
  return supervising && sup.sidecar.running ? "waiting" : "";
}

// The checks are independent and their order is the order of the lines, so several problems can
// show together. An empty list means none of them found anything.
std::vector<std::string> problem_lines(App& app) {
  std::vector<std::string> out;
  const auto& sup = app.supervisor;
  if (const auto missing = missing_sidecars(sup.paths.exe_dir); !missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    out.push_back("This build is missing " + names + " — reinstall Tovlane.");
  }
  const Storage& live = sup.config.storage;
  // A live folder needs neither keys nor a bucket, so it never gets this line. Any other provider
  // gets it until the keys are set and the storage settings are complete.
  if (!is_folder(live.provider) && !(app.keys_set() && live.complete())) {
    out.emplace_back("Add a bucket: the endpoint, its name and a key pair.");
  }
  for (const auto& holder : sup.port_holders) out.push_back(holder.text() + ". Close it, then press Start.");
  if (sup.instance.last_error) out.push_back(decode_lossy(*sup.instance.last_error));
  if (sup.sidecar.last_error) out.push_back(decode_lossy(*sup.sidecar.last_error));
  return out;
}

// Combines three sources: the plan made before the move, the running copy's report, and the record
// of the last finished move from the configuration. plan_clips comes from the first and
// clips_total from the second, so the two need not agree.
MoveView move_view(const App::MoveState& move, const LastMove& last) {
  const auto& report = move.report;
  MoveView v;
  v.stage = std::string(move_stage_word(move.stage));
  v.plan_clips = move.plan_clips;
  v.plan_size = gb_text(move.plan_bytes);
  const auto count_of = [&](const std::string& clip) -> std::uint64_t {
    const auto it = report.clip_counts.find(clip);
    return it == report.clip_counts.end() ? 0 : it->second;
  };
  for (const auto& [clip, plan] : report.clip_plans) {
    const auto objects = plan.first;
    // A clip is done once its count reaches its planned objects: with 3 planned, a count of 2 is
    // skipped and 3 passes. A clip with no count yet counts as 0, so one planned with no objects
    // is done at once.
    if (count_of(clip) < objects) continue;
    ++v.clips_done;
    // Done without having been copied or having failed in this run means the clip was there
    // already. Clips planned with no objects are left out of that number.
    if (objects > 0 && !report.copied_clips.contains(clip) && !report.failed_clips.contains(clip)) {
      ++v.already_clips;
    }
  }
  v.clips_total = report.plan_clips;
  // Bytes of finished objects plus those of objects under way: 700 finished with 200 and 50 in
  // progress gives 950. The sum stops at the largest value instead of wrapping round to a small
  // one.
  std::uint64_t done = report.finished_bytes;
  for (const auto& [key, bytes] : report.progress) {
    done = bytes > std::numeric_limits<std::uint64_t>::max() - done ? std::numeric_limits<std::uint64_t>::max()
                                                                    : done + bytes;
  }
  v.bytes_done = done;
  v.bytes_total = report.plan_bytes;
  v.done_size = gb_text(v.bytes_done);
  v.total_size = gb_text(v.bytes_total);
  v.pct = percent_of(v.bytes_done, v.bytes_total);
  v.failed_clips = report.failed_clips.size();
  v.failed_why = report.first_failure ? failed_why_text(*report.first_failure) : "";
  v.new_clips = report.copied_clips.size();
  v.said = move.wait_text;
  v.last_move = last.at;
  v.old_store = std::string(provider_live_label(last.from));
  v.old_clips = last.clips;
  return v;
}

CapView cap_view(const Cap& cap, const MonitorFields& monitor) {
  CapView v;
  v.bytes = cap.bytes;
  // Whole decimal gigabytes, rounded down: 1,500,000,000 bytes gives 1.
  v.gb = cap.bytes / 1'000'000'000;
  v.hard = cap.hard;
  // Without statistics the number is 0 but the text is empty, which lets the page tell an unknown
  // use from a real zero.
  v.used_bytes = monitor.stats ? monitor.stats->used : 0;
  v.used = monitor.stats ? gb_text(monitor.stats->used) : "";
  v.cap = gb_text(cap.bytes);
  v.pct = percent_of(v.used_bytes, cap.bytes);
  v.saved = monitor.stats_refresh;
  return v;
}

// Fills the live store, then the kept one, then the picked destination. The order matters: the
// picked card's keys_set looks at v.kept, so the kept block must run first.
StorageView storage_view(App& app, bool keys_set) {
  const Config& config = app.config();
  const Storage& live = config.storage;
  StorageView v;
  v.provider = live.provider;
  v.endpoint = live.endpoint;
  v.bucket = live.bucket;
  v.region = live.region;
  v.key_prefix = live.key_prefix;
  v.force_path_style = live.force_path_style;
  const std::string start_dir = path_text(folder_start_dir(app.picked, config, app.paths().capture));
  v.dir = start_dir;
  v.keys_set = keys_set;
  if (app.store_check) v.check = CheckView{app.store_check->verdict, app.store_check->message};

  // The store the server plays from now.
  const bool live_folder = is_folder(live.provider);
  LiveView& l = v.live;
  l.provider = live.provider;
  l.label = std::string(provider_live_label(live.provider));
  // For a folder this field carries the path instead of a bucket name.
  l.bucket = live_folder ? path_text(trim(live.dir)) : trimmed(live.bucket);
  l.keys_set = keys_set;
  if (live_folder && app.monitor.free_bytes) l.free = gb_text(*app.monitor.free_bytes) + " free";
  if (app.monitor.stats) {
    l.clips = app.monitor.stats->clips;
    l.size = gb_text(app.monitor.stats->used);
  }
  if (app.monitor.live_verdict) {
    const auto now = app.ms_since_clock_base();
    const auto at = app.monitor.live_verdict_at;
    // A verdict stamped later than now reads as age 0; the unsigned subtraction would otherwise
    // wrap to an enormous age.
    l.checked_ago = checked_ago_text(now > at ? now - at : 0);
    l.verdict = *app.monitor.live_verdict;
  }
  if (live_folder && !is_blank(live.dir)) l.change = "move to another folder: not in this server build";

  // The previous bucket whose keys were kept after a switch.
  if (config.kept) {
    const Storage& kept = *config.kept;
    // Offered only when the kept provider differs from the live one and is not a folder. Its keys
    // count as set only when both halves of the pair exist.
    if (trim(kept.provider) != trim(live.provider) && !is_folder(kept.provider)) {
      v.kept = KeptView{kept.provider, std::string(provider_label(kept.provider)), kept.endpoint, kept.bucket,
                        kept.force_path_style,
                        app.secret_exists("s3-access-kept") && app.secret_exists("s3-secret-kept")};
    }
  }

  // The destination picked for a move.
  if (app.picked.card) {
    const Storage& card = *app.picked.card;
    const bool folder = is_folder(card.provider);
    PickedView p;
    p.provider = card.provider;
    p.label = std::string(provider_label(card.provider));
    p.to = std::string(provider_live_label(card.provider));
    p.endpoint = card.endpoint;
    p.bucket = card.bucket;
    p.key_prefix = card.key_prefix;
    p.force_path_style = card.force_path_style;
    if (folder) p.folder = start_dir;
    // Keys count as set when a full pair is stored for the destination, or when the destination
    // has the same provider as the kept bucket and that pair is complete. Moving back to the
    // previous provider therefore needs no new keys.
    p.keys_set = (app.secret_exists("s3-access-next") && app.secret_exists("s3-secret-next")) ||
                 (v.kept && trim(card.provider) == trim(v.kept->provider) && v.kept->keys_set);
    p.check = app.picked.check;
    if (folder && app.picked.free) p.free = gb_text(*app.picked.free);
    // A need of 0 is taken as not known and leaves the field unset.
    if (folder && app.picked.needed != 0) p.needed = gb_text(app.picked.needed);
    if (folder) p.said = app.picked.said;
    v.picked = std::move(p);
  }

  v.move = move_view(app.move, config.last_move);
  v.cap = cap_view(config.cap, app.monitor);
  v.registration = config.registration;
  v.registration_role = config.registration_role;
  v.setup = SetupView{app.setup.provider.value_or(""), app.setup.state, app.setup.said, app.setup.deleted,
                      app.setup.unanswered};
  return v;
}

// Whether the first-run storage step is done.
bool storage_step_done(const App& app, StatusCode code, bool keys_set) {
  // Keys or a folder, and complete settings, are required first. After that a store check, if
  // there is one, decides alone: a verdict other than "ok" keeps the step open even while the
  // server is online. Without a check, Online or Withdrawn counts as proof that the storage works.
  const Storage& live = app.config().storage;
  if (!(keys_set || is_folder(live.provider))) return false;
  if (!live.complete()) return false;
  if (app.store_check) return app.store_check->verdict == "ok";
  return code == StatusCode::Online || code == StatusCode::Withdrawn;
}

DiscordView discord_view(const App& app) {
  const Discord& d = app.config().discord;
  DiscordView v;
  v.guild_id = d.guild_id;
  v.account = d.account;
  v.available = DISCORD_AVAILABLE;
  v.accounts = app.accounts;
  v.upload_form = d.upload_form;
  v.enrich_upload = d.enrich_upload;
  v.bound = app.bound;
  // A refused binding wins over a configured guild id, so the page does not say "linked" for it.
  if (app.bind_refused) {
    v.state = "refused";
  } else if (!is_blank(d.guild_id)) {
    v.state = d.just_me ? "linked · just me" : "linked";
  }
  v.owner_id = app.owner_id;
  v.owner_said = app.owner_said;
  v.owner_refused = app.owner_refused;
  v.just_me = d.just_me;
  v.linked_accounts = app.linked_accounts;
  return v;
}

SettingsView settings_view(const App& app) {
  const Config& c = app.config();
  SettingsView v;
  v.updates_enabled = c.updates.enabled;
  v.apply_automatically = c.updates.apply_automatically;
  // The switch shows what is in effect, not what is configured: when the system refused, it reads
  // off and keep_awake_said gives the reason, while the setting itself stays on.
  v.keep_awake = c.keep_awake && !app.keep_awake_refused;
  if (c.keep_awake && app.keep_awake_refused) {
    const auto& w = platform_words();
    v.keep_awake_said = std::string(w.system) + " refused to keep " + std::string(w.this_computer) + " awake";
  }
  v.open_hidden = c.open_hidden;
  v.gpu = app.gpu.text();
  v.drop_folder = path_text(app.paths().capture);
  v.drop_watch = c.drop_watch;
  v.drop_owner = c.drop_folder_owner;
  v.log_folder = path_text(app.paths().logs);
  v.app_version = app.update_record.running_version;
  v.tovlane_version = std::string(SERVER_VERSION);
  return v;
}

}  // namespace

// Every code not named here, including those for stopping and updating, reads "stopped"; the
// tooltip tells them apart.
std::string_view status_word(StatusCode code) {
  switch (code) {
    case StatusCode::Online:
      return "running";
    case StatusCode::Offline:
      return "offline";
    case StatusCode::Disabled:
      return "disabled";
    case StatusCode::TokenRefused:
      return "refused";
    case StatusCode::Withdrawn:
      return "paused";
    default:
      return "stopped";
  }
}

// With only storage done this gives "Not set up · 1 Storage ✓ → 2 Account".
std::string route_line(bool storage_done, bool account_done) {
  return std::string("Not set up · 1 Storage") + (storage_done ? " ✓" : "") + " → 2 Account" +
         (account_done ? " ✓" : "");
}

// Each unit rounds down: 59,999 ms is "59 s", 60,000 ms is "1 min" and 3,599,999 ms is "59 min".
// Hours are the largest unit, so a day and an hour reads "25 h".
std::string checked_ago_text(std::uint64_t age_ms) {
  if (age_ms < 60'000) return "checked " + std::to_string(age_ms / 1000) + " s ago";
  if (age_ms < 3'600'000) return "checked " + std::to_string(age_ms / 60'000) + " min ago";
  return "checked " + std::to_string(age_ms / 3'600'000) + " h ago";
}

// Drops a single closing full stop, so that the text can stand inside a sentence or take the
// ellipsis.
std::string failed_why_text(std::string_view first_failure) {
  std::string_view text = trim(first_failure);
  if (text.ends_with('.')) text.remove_suffix(1);
  // Cut after the 160th character (a character begins at every byte that is
  // not a UTF-8 continuation byte).
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so it is true at the first byte of the 161st character. The cut
    // therefore never splits a character, and a text of exactly 160 comes back whole.
    if (chars == FAILED_WHY_MAX_CHARS) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

// The picked folder comes first, then the live one, then the fallback. A blank path is passed
// over, so a folder card without a path still starts from the live folder.
std::string folder_start_dir(const App::PickedCard& picked, const Config& config, const std::string& fallback) {
  if (picked.card && is_folder(picked.card->provider) && !is_blank(picked.card->dir)) return trimmed(picked.card->dir);
  if (is_folder(config.storage.provider) && !is_blank(config.storage.dir)) return trimmed(config.storage.dir);
  return fallback;
}

std::string_view move_stage_word(App::MoveStage stage) {
  using S = App::MoveStage;
  // Has no default, so a compiler can warn when a new stage lacks a word; the return after it
  // serves values outside the enumeration.
  switch (stage) {
    case S::None: return "none";
    case S::Ready: return "ready";
    case S::Copying: return "copying";
    case S::Copied: return "copied";
    case S::Waiting: return "waiting";
    case S::Final: return "final";
    case S::Dark: return "dark";
    case S::Switched: return "switched";
    case S::Incomplete: return "incomplete";
    case S::Stopped: return "stopped";
    case S::NotNow: return "not-now";
    case S::Unavailable: return "unavailable";
  }
  return "none";
}

// `now` must be on the same clock as state.last_checked; build_ui_state passes milliseconds since
// the App started. The stage text goes to a check under way first, then to the last check's text,
// and only then to the stage itself.
UpdateView update_view(const App::UpdateState& state, std::uint64_t now, bool updates_possible) {
  using S = App::UpdateStage;
  UpdateView v;
  if (state.checking) {
    v.stage = "Checking…";
  } else if (auto text = last_check_text(state, now)) {
    v.stage = std::move(*text);
  } else {
    switch (state.stage) {
      case S::Quiet: v.stage = "quiet"; break;
      case S::Ready: v.stage = "ready"; break;
      case S::Applying: v.stage = "applying"; break;
      case S::Failed: v.stage = "failed"; break;
    }
  }
  // Follows the real stage, so the version is still given while v.stage shows a check's text.
  if (state.stage == S::Ready || state.stage == S::Applying) v.version = state.stage_text;
  // The comparison with last_checked comes before the subtraction, which is unsigned and would
  // wrap for a later time. The text goes away as soon as the age reaches CHECKED_HOLD_MS.
  const bool just_checked = state.stage == S::Quiet && !state.checking && state.nothing_found &&
                            state.last_checked && now >= *state.last_checked &&
                            now - *state.last_checked < CHECKED_HOLD_MS;
  v.said = just_checked ? "checked just now" : update_progress_text(state);
  v.installable = state.stage == S::Ready && state.installer_in_hand;
  v.available = updates_possible;
  return v;
}

namespace {

// A picture's number: one larger than any given before, unless the picture
// is the same as the one numbered last, which keeps that one's number. An App
// where nothing happens then answers the same text every few seconds, and the
// page passes over it without reading it again. Pictures of one App are
// numbered under its lock, so the numbers follow the order in which they saw it.
std::uint64_t picture_number(const UiState& picture) {
  // These are shared by the whole process, not kept per App, so the App's lock alone does not
  // protect them. Only the last text is remembered: pictures A, B, A get 1, 2, 3.
  static std::mutex mutex;
  static std::string last_text;
  static std::uint64_t last = 0;
  std::string text = picture.to_text();
  std::lock_guard lock(mutex);
  // The test for 0 gives the very first picture number 1 whatever its text, so 0 is never handed
  // out.
  if (last == 0 || text != last_text) {
    ++last;
    last_text = std::move(text);
  }
  return last;
}

}  // namespace

// The caller holds the App's lock throughout. Status is read once, and the host, tray and route
// all use that one snapshot, so they cannot contradict each other within a picture.
UiState build_ui_state(App& app) {
  Supervisor& sup = app.supervisor;
  const Config& config = app.config();
  const StatusSnapshot snap = sup.status();
  const StatusCode code = snap.code;

  // Lengths come from the credential store's cache of lengths.
  std::uint64_t token_length = 0;
  // With no credential store, or no length to be had, the length stays 0.
  if (sup.credentials) {
    if (auto n = sup.credentials->len("pass-token")) token_length = *n;
  }
  const bool token_set = app.secret_exists("pass-token");
  const bool keys_set = app.keys_set();

  UiState ui;
  // Without a token the name is left empty, and the public address, made from ui.name, is empty
  // with it.
  ui.name = token_set ? trimmed(config.name) : "";
  ui.host = snap.public_host;
  ui.public_url = ui.name.empty() ? "" : public_url(ui.name);
  ui.local_url = local_url(config.port);
  ui.running = sup.want_running;

  const std::string tooltip = tray_tooltip(snap);
  ui.tray = TrayView{std::string(status_word(code)), tooltip, tray_icon(snap), snap.update_ready,
                     shows_move(snap.move_note, code)};

  ui.token = TokenView{token_set, token_set ? token_length : 0, attach_word(sup)};

  RouteView& route = ui.route;
  route.storage = storage_step_done(app, code, keys_set);
  // Having seen accounts once is enough, so the step does not reopen when the list is empty.
  route.account = !app.accounts.empty() || config.accounts_seen;
  // The route shows only while a step is open and the code is NotSetUp or Online. Under other
  // codes the line is the tooltip, so the setup steps do not cover up an error.
  route.shown = !(route.storage && route.account) && (code == StatusCode::NotSetUp || code == StatusCode::Online);
  route.line = route.shown ? route_line(route.storage, route.account) : tooltip;
  // Reads ui.token, which must be filled in before this.
  route.pass = token_set && ui.token.attach != "refused";
  route.instance = code_in(code, {StatusCode::Online, StatusCode::Offline, StatusCode::TokenRefused,
                                  StatusCode::Withdrawn});

  ui.storage = storage_view(app, keys_set);
  ui.discord = discord_view(app);
  ui.settings = settings_view(app);
  ui.update = update_view(app.update_record, ms_since(app.started), app.updates_possible);

  ui.capture.account = app.capture_account;
  ui.capture.sharex_file = path_text(app.sharex_file);
  ui.capture.obs_folder = path_text(app.obs_folder);
  ui.capture.encoder = app.gpu.value == 3 ? "jim_nvenc" : "x264";
  ui.capture.tokens = app.tokens;

  ui.problems = problem_lines(app);
  // Must stay last: the number is taken from the whole picture's text, so a field filled in later
  // could change without the page getting a new number.
  ui.generation = picture_number(ui);
  return ui;
}

}  // namespace tovlane
