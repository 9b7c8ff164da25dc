// The view as the settings page receives it: `UiState` written as JSON with
// its keys in the order the page expects, and as text for the log and tests.
#include "interface/ui.hpp"

#include <string>

namespace tovlane {
namespace {

using Json = nlohmann::ordered_json;

// The nested braces become an object, not an array, because each element is a pair whose first
// item is a string. An element that broke this pattern would turn the whole list into an array
// without a compile error.
Json check_json(const CheckView& c) { return Json{{"verdict", c.verdict}, {"message", c.message}}; }

}  // namespace

// Works from the inside out: each nested view becomes a local object, and the final return
// assembles them. An ordered_json keeps keys in insertion order, so the order of the pairs in
// these lists is the order in the text, and moving a pair changes the output. The method is const
// and copies the view's values, so the same view can be written again with the same result.
nlohmann::ordered_json UiState::to_json() const {
  Json tray_j{{"state", tray.state},
              {"tooltip", tray.tooltip},
              {"icon", tray.icon},
              {"update_ready", tray.update_ready},
              {"moving", tray.moving}};
  Json route_j{{"line", route.line},       {"shown", route.shown},     {"pass", route.pass},
               {"storage", route.storage}, {"account", route.account}, {"instance", route.instance}};
  Json token_j{{"set", token.set}, {"length", token.length}, {"attach", token.attach}};

  Json cards = Json::array();
  // The cards come from the constant table, not from the view, so they are the same in every
  // picture.
  for (const auto& c : PROVIDER_CARDS) {
    cards.push_back(Json{{"id", c.id}, {"label", c.label}, {"hint", c.hint}, {"steps", c.steps},
                         {"consequence", c.consequence}});
  }
  // Bound by reference, as are the other short names below, so the strings are copied once, into
  // the JSON, and not a second time into a local.
  const LiveView& l = storage.live;
  Json live_j{{"provider", l.provider}, {"label", l.label},     {"bucket", l.bucket},
              {"keys_set", l.keys_set}, {"free", l.free},       {"clips", l.clips},
              {"size", l.size},         {"checked_ago", l.checked_ago}, {"verdict", l.verdict},
              {"change", l.change}};
  // Starts as null and stays so when nothing is picked. The key is then still written, as
  // "picked":null, so a reader tests the value and not whether the key exists.
  Json picked_j = nullptr;
  // Binds to the optional without copying it and tests whether it holds a value; the arrows inside
  // are valid only because of that test.
  if (const auto& p = storage.picked) {
    picked_j = Json{{"provider", p->provider},
                    {"label", p->label},
                    {"to", p->to},
                    {"endpoint", p->endpoint},
                    {"bucket", p->bucket},
                    {"key_prefix", p->key_prefix},
                    {"force_path_style", p->force_path_style},
                    {"folder", p->folder},
                    {"keys_set", p->keys_set},
                    {"check", p->check},
                    {"free", p->free},
                    {"needed", p->needed},
                    {"said", p->said}};
  }
  // Follows the same rule as the picked card: null when there is no value, never a missing key or
  // an object of empty strings.
  Json kept_j = nullptr;
  if (const auto& k = storage.kept) {
    kept_j = Json{{"provider", k->provider}, {"label", k->label},
                  {"endpoint", k->endpoint}, {"bucket", k->bucket},
                  {"force_path_style", k->force_path_style}, {"keys_set", k->keys_set}};
  }
  const MoveView& m = storage.move;
  // Nothing is worked out here: pct is copied as it stands and not derived from bytes_done and
  // bytes_total, so whoever fills the view must keep the numbers and their size texts in step.
  Json move_j{{"stage", m.stage},
              {"plan_clips", m.plan_clips},
              {"plan_size", m.plan_size},
              {"clips_done", m.clips_done},
              {"clips_total", m.clips_total},
              {"bytes_done", m.bytes_done},
              {"bytes_total", m.bytes_total},
              {"done_size", m.done_size},
              {"total_size", m.total_size},
              {"pct", m.pct},
              {"failed_clips", m.failed_clips},
              {"failed_why", m.failed_why},
              {"new_clips", m.new_clips},
              {"already_clips", m.already_clips},
              {"said", m.said},
              {"last_move", m.last_move},
              {"old_store", m.old_store},
              {"old_clips", m.old_clips}};
  const CapView& c = storage.cap;
  Json cap_j{{"bytes", c.bytes},           {"gb", c.gb},   {"hard", c.hard}, {"used_bytes", c.used_bytes},
             {"used", c.used},             {"cap", c.cap}, {"pct", c.pct},   {"saved", c.saved}};
  const SetupView& s = storage.setup;
  Json setup_j{{"provider", s.provider}, {"state", s.state},           {"said", s.said},
               {"deleted", s.deleted},   {"unanswered", s.unanswered}};
  // The finished parts are moved in, which spares a deep copy of each; the locals must not be read
  // after this statement. The check is turned into an object in place, or into null when the
  // optional is empty.
  Json storage_j{{"provider", storage.provider},
                 {"endpoint", storage.endpoint},
                 {"bucket", storage.bucket},
                 {"region", storage.region},
                 {"key_prefix", storage.key_prefix},
                 {"force_path_style", storage.force_path_style},
                 {"dir", storage.dir},
                 {"keys_set", storage.keys_set},
                 {"check", storage.check ? check_json(*storage.check) : Json(nullptr)},
                 {"providers", std::move(cards)},
                 {"walks_read", WALKS_READ},
                 {"live", std::move(live_j)},
                 {"picked", std::move(picked_j)},
                 {"kept", std::move(kept_j)},
                 {"move", std::move(move_j)},
                 {"cap", std::move(cap_j)},
                 {"registration", storage.registration},
                 {"registration_role", storage.registration_role},
                 {"setup", std::move(setup_j)}};

  const DiscordView& d = discord;
  // The string vectors become JSON arrays, and an empty one is written as [] and not null. The ids
  // are strings and go out quoted, so a reader that holds numbers as doubles cannot round a long
  // id.
  Json discord_j{{"guild_id", d.guild_id},
                 {"account", d.account},
                 {"available", d.available},
                 {"accounts", d.accounts},
                 {"upload_form", d.upload_form},
                 {"enrich_upload", d.enrich_upload},
                 {"bound", d.bound},
                 {"state", d.state},
                 {"owner_id", d.owner_id},
                 {"owner_said", d.owner_said},
                 {"owner_refused", d.owner_refused},
                 {"just_me", d.just_me},
                 {"linked_accounts", d.linked_accounts}};
  const SettingsView& st = settings;
  Json settings_j{{"updates_enabled", st.updates_enabled},
                  {"apply_automatically", st.apply_automatically},
                  {"keep_awake", st.keep_awake},
                  {"keep_awake_said", st.keep_awake_said},
                  {"open_hidden", st.open_hidden},
                  {"gpu", st.gpu},
                  {"drop_folder", st.drop_folder},
                  {"drop_watch", st.drop_watch},
                  {"drop_owner", st.drop_owner},
                  {"log_folder", st.log_folder},
                  {"app_version", st.app_version},
                  {"tovlane_version", st.tovlane_version}};
  Json update_j{{"stage", update.stage},
                {"version", update.version},
                {"said", update.said},
                {"installable", update.installable},
                {"available", update.available}};
  // Made an array explicitly: a default Json is null, so with no tokens the page would get null
  // instead of [].
  Json tokens_j = Json::array();
  for (const auto& t : capture.tokens) {
    // The row is written field by field, so a member added to App::TokenRow does not reach the
    // page until it is named here.
    tokens_j.push_back(Json{{"id", t.id}, {"name", t.name}, {"scopes", t.scopes}, {"created", t.created},
                            {"last_used", t.last_used}});
  }
  Json capture_j{{"account", capture.account},
                 {"sharex_file", capture.sharex_file},
                 {"obs_folder", capture.obs_folder},
                 {"encoder", capture.encoder},
                 {"tokens", std::move(tokens_j)}};

  // As generation is the last key, the text before it depends only on the other fields, and a
  // picture numbered 7 ends in "generation":7}.
  return Json{{"name", name},
              {"host", host},
              {"public_url", public_url},
              {"local_url", local_url},
              {"running", running},
              {"tray", std::move(tray_j)},
              {"route", std::move(route_j)},
              {"token", std::move(token_j)},
              {"storage", std::move(storage_j)},
              {"discord", std::move(discord_j)},
              {"settings", std::move(settings_j)},
              {"update", std::move(update_j)},
              {"capture", std::move(capture_j)},
              {"problems", problems},
              {"generation", generation}};
}

std::string UiState::to_text() const {
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovlane
