// Writes what the page tests serve and answer, from the program's own code so
// that neither can drift from it:
//   <out>/states.json  the UiState of a few applications, built by the real
//                      view model over the stand-in App (keys in page order);
//   <out>/csp.txt      the pages' content security policy without the shell's
//                      script hashes (the tests inject no script of their own
//                      into the page's text);
//   <out>/assets/...   every embedded file under its key.
// Usage: ui_fixtures <out folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "assets.hpp"
#include "csp.hpp"
#include "fakes.hpp"
#include "ui.hpp"

using namespace tovlane;
using fakes::AppRig;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GB = 1'000'000'000;
constexpr const char* HOME = "/home/owner";

Config with_name(Config c) {
  c.name = "mybox";
  return c;
}

// A folder store on a running server with an account, the Pass attached,
// Discord bound, tokens read and an update key: most controls have something.
nlohmann::ordered_json running() {
  Config c = with_name(fakes::ready_config());
  c.storage.dir = std::string(HOME) + "/Movies/clips";
  c.discord.guild_id = "223456789012345678";
  c.discord.account = "ann";
  c.cap = Cap{50 * GB, true};
  c.drop_watch = true;
  c.drop_folder_owner = "ann";
  c.accounts_seen = true;
  AppRig::Options o = AppRig::at_home(HOME, c);
  o.updates_possible = true;
  o.gpu = GpuState{3};
  AppRig rig(o);
  rig.store_token();
  rig.run_server();
  rig.sup().pass_state = PassState::Accepted;
  rig.sup().tunnel_up = true;
  App& app = rig.app();
  app.accounts = {"ann", "bo"};
  app.linked_accounts = {"ann"};
  app.owner_id = "123456789012345678";
  app.bound = "bound";
  app.capture_account = "ann";
  app.sharex_file = std::string(HOME) + "/Downloads/tovlane-ann.sxcu";
  app.obs_folder = std::string(HOME) + "/Movies/tovlane/obs";
  app.tokens = {{"t1", "sharex", "upload", "2026-10-01", "2026-10-30"},
                {"t2", "phone", "upload", "2026-10-02", "never"}};
  app.monitor.stats = ServerStats{42, 12'300'000'000, 50 * GB};
  app.monitor.free_bytes = 200 * GB;
  app.monitor.live_verdict = "writable";
  app.monitor.live_verdict_at = app.ms_since_clock_base();
  return build_ui_state(app).to_json();
}

Config bucket_config() {
  Config c = with_name({});
  c.storage.provider = "r2";
  c.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  c.storage.bucket = "clips";
  c.accounts_seen = true;
  return c;
}

// A bucket store, checked and running.
void bucket_live(AppRig& rig) {
  rig.store("s3-access", "AK");
  rig.store("s3-secret", "SK");
  rig.store_token();
  rig.run_server();
  rig.sup().tunnel_up = true;
  rig.app().accounts = {"ann"};
  rig.app().store_check = App::StoreCheck{"ok", "writable"};
  rig.app().monitor.stats = ServerStats{3, 1'500'000'000, 0};
  rig.app().monitor.live_verdict = "reachable";
}

nlohmann::ordered_json bucket() {
  AppRig rig(AppRig::at_home(HOME, bucket_config()));
  bucket_live(rig);
  return build_ui_state(rig.app()).to_json();
}

// The bucket store with Backblaze B2 picked, checked writable, three clips to copy.
void pick_b2(AppRig& rig) {
  bucket_live(rig);
  rig.store("s3-access-next", "AK2");
  rig.store("s3-secret-next", "SK2");
  App& app = rig.app();
  app.picked.card = fakes::store_of("b2", "https://s3.us-west-004.backblazeb2.com", "clips-next");
  app.picked.check = "writable";
  app.move.stage = App::MoveStage::Ready;
  app.move.plan_clips = 3;
  app.move.plan_bytes = 1'500'000'000;
}

nlohmann::ordered_json picked() {
  AppRig rig(AppRig::at_home(HOME, bucket_config()));
  pick_b2(rig);
  return build_ui_state(rig.app()).to_json();
}

// The copy under way: one clip of three done, a quarter of another.
nlohmann::ordered_json copying() {
  AppRig rig(AppRig::at_home(HOME, bucket_config()));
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
  return build_ui_state(app).to_json();
}

// The bucket store with the previous bucket's keys kept.
nlohmann::ordered_json kept() {
  Config c = bucket_config();
  c.kept = fakes::store_of("b2", "https://s3.us-west-004.backblazeb2.com", "old-clips");
  c.last_move = LastMove{"2026-10-20", "b2", 40};
  AppRig rig(AppRig::at_home(HOME, c));
  bucket_live(rig);
  rig.store("s3-access-kept", "AK0");
  rig.store("s3-secret-kept", "SK0");
  return build_ui_state(rig.app()).to_json();
}

bool write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_fixtures <out folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  nlohmann::ordered_json states;
  states["fresh"] = build_ui_state(AppRig(AppRig::at_home(HOME)).app()).to_json();
  states["running"] = running();
  states["bucket"] = bucket();
  states["picked"] = picked();
  states["copying"] = copying();
  states["kept"] = kept();
  bool ok = write(out / "states.json", states.dump(2));
  ok = write(out / "csp.txt", base_content_security_policy()) && ok;
  std::error_code ec;
  fs::remove_all(out / "assets", ec);
  for (const Asset& a : asset_table()) {
    const std::string_view bytes(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
    ok = write(out / "assets" / std::string(a.key.substr(1)), bytes) && ok;
  }
  if (!ok) std::fprintf(stderr, "ui_fixtures: could not write under %s\n", out.c_str());
  return ok ? 0 : 1;
}
