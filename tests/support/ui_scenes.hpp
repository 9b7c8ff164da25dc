// Applications in telling states, built over the stand-ins so that the real
// view model paints them: the page tests' pictures and the rendered pages
// start from these. HOME is "/home/owner" (nothing is made there).
#pragma once

#include <memory>
#include <string>

#include "interface/ui.hpp"
#include "support/fakes.hpp"

namespace tovlane::scenes {

inline constexpr std::uint64_t GB = 1'000'000'000;
inline constexpr const char* HOME = "/home/owner";

inline Config with_name(Config c) {
  c.name = "mybox";
  return c;
}

// A fresh installation.
inline std::unique_ptr<fakes::AppRig> fresh() { return std::make_unique<fakes::AppRig>(fakes::AppRig::at_home(HOME)); }

// A folder store on a running server with an account, the Pass attached,
// Discord bound, tokens read and an update key: most controls have something.
inline std::unique_ptr<fakes::AppRig> running() {
  Config c = with_name(fakes::ready_config());
  c.storage.dir = std::string(HOME) + "/Videos/clips";
  c.discord.guild_id = "223456789012345678";
  c.discord.account = "ann";
  c.cap = Cap{50 * GB, true};
  c.drop_watch = true;
  c.drop_folder_owner = "ann";
  c.accounts_seen = true;
  fakes::AppRig::Options o = fakes::AppRig::at_home(HOME, c);
  o.updates_possible = true;
  o.gpu = GpuState{3};
  auto rig = std::make_unique<fakes::AppRig>(o);
  rig->store_token();
  rig->run_server();
  rig->sup().pass_state = PassState::Accepted;
  rig->sup().tunnel_up = true;
  App& app = rig->app();
  app.accounts = {"ann", "bo"};
  app.linked_accounts = {"ann"};
  app.owner_id = "123456789012345678";
  app.bound = "bound";
  app.capture_account = "ann";
  app.sharex_file = std::string(HOME) + "/Downloads/tovlane-ann.sxcu";
  app.obs_folder = std::string(HOME) + "/Videos/tovlane/obs";
  app.tokens = {{"t1", "sharex", "upload", "2026-10-01", "2026-10-30"},
                {"t2", "phone", "upload", "2026-10-02", "never"}};
  app.monitor.stats = ServerStats{42, 12'300'000'000, 50 * GB};
  app.monitor.free_bytes = 200 * GB;
  app.monitor.live_verdict = "writable";
  app.monitor.live_verdict_at = app.ms_since_clock_base();
  return rig;
}

inline Config bucket_config() {
  Config c = with_name({});
  c.storage.provider = "r2";
  c.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  c.storage.bucket = "clips";
  c.accounts_seen = true;
  return c;
}

// A bucket store, checked and running.
inline std::unique_ptr<fakes::AppRig> bucket(Config config = bucket_config()) {
  auto rig = std::make_unique<fakes::AppRig>(fakes::AppRig::at_home(HOME, std::move(config)));
  rig->store("s3-access", "AK");
  rig->store("s3-secret", "SK");
  rig->store_token();
  rig->run_server();
  rig->sup().tunnel_up = true;
  rig->app().accounts = {"ann"};
  rig->app().store_check = App::StoreCheck{"ok", "writable"};
  rig->app().monitor.stats = ServerStats{3, 1'500'000'000, 0};
  rig->app().monitor.live_verdict = "reachable";
  return rig;
}

// Backblaze B2 picked as where clips move to, checked writable, three clips to copy.
inline void pick_b2(fakes::AppRig& rig) {
  rig.store("s3-access-next", "AK2");
  rig.store("s3-secret-next", "SK2");
  App& app = rig.app();
  app.picked.card = fakes::store_of("b2", "https://s3.us-west-004.backblazeb2.com", "clips-next");
  app.picked.check = "writable";
  app.move.stage = App::MoveStage::Ready;
  app.move.plan_clips = 3;
  app.move.plan_bytes = 1'500'000'000;
}

// The copy under way: one clip of three done, a quarter of another.
inline void copying(fakes::AppRig& rig) {
  pick_b2(rig);
  App& app = rig.app();
  app.move.stage = App::MoveStage::Copying;
  auto& r = app.move.report;
  r.plan_clips = 3;
  r.plan_bytes = 1'500'000'000;
  r.clip_plans = {{"a", {2, 500'000'000}}, {"b", {2, 500'000'000}}, {"c", {2, 500'000'000}}};
  r.clip_counts = {{"a", 2}, {"b", 1}};
  r.finished_bytes = 500'000'000;
  r.progress = {{"b/1", 250'000'000}};
  r.copied_clips = {"a"};
}

// The bucket store with the previous bucket's keys kept after a move.
inline std::unique_ptr<fakes::AppRig> kept() {
  Config c = bucket_config();
  c.kept = fakes::store_of("b2", "https://s3.us-west-004.backblazeb2.com", "old-clips");
  c.last_move = LastMove{"2026-10-20", "b2", 40};
  auto rig = bucket(c);
  rig->store("s3-access-kept", "AK0");
  rig->store("s3-secret-kept", "SK0");
  return rig;
}

}  // namespace tovlane::scenes
