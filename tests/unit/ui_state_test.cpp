/*
 * Checks how build_ui_state turns an App into the picture that the settings page reads, and how
 * that picture is written as JSON. An AppRig holds an App with fakes around it; a test changes the
 * App's fields directly, builds a picture and compares its values. What a picture says comes from
 * the App's present state, but its generation number is shared by the Apps of the process. The
 * helpers for percentages, ages, failure texts and the update line are also called directly, at
 * the values where their answer changes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "interface/ui.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using fakes::AppRig;

namespace {

// Each picture is a value of its own and does not follow later changes, so a test builds again
// after touching the rig.
UiState build(AppRig& rig) { return build_ui_state(rig.app()); }

// The store has an endpoint and a name but no keys. It counts as incomplete until a test stores
// "s3-access" and "s3-secret".
Config bucket_config() {
  Config c;
  c.storage.provider = "r2";
  c.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  c.storage.bucket = "clips";
  return c;
}

// The golden picture of a fresh installation, with the keys in the page's
// order; the picture's generation, different in every run, comes last.
TEST(UiState, FreshAppMatchesGoldenJson) {
  // The picture contains paths below the home folder, so the home is fixed to give the same text
  // on every machine.
  AppRig rig(AppRig::at_home("/home/owner"));
  auto ui = build(rig);
  ui.generation = 7;
  // An ordered_json keeps the keys as the file has them. The plain json type would sort them, and
  // comparing the dumped text would no longer check the page's order.
  const auto golden = nlohmann::ordered_json::parse(fakes::read_file(TOVLANE_FIXTURES "/ui-state-fresh.json"));
  auto expected = golden;
  expected["generation"] = 7;
  EXPECT_EQ(ui.to_text(), expected.dump());
}

// A picture unlike the one numbered before it carries a larger number,
// whatever App it reads; the same picture built again keeps its number, so
// an App where nothing happens answers the very same text.
TEST(UiState, APictureCarriesALargerGenerationOnlyWhenItChanged) {
  AppRig rig;
  // A second App in the same process shows that the numbering is shared and not kept per App.
  AppRig other;
  const auto first = build(rig);
  // No other picture may be built between these two, because a picture keeps its number only when
  // it equals the last one numbered.
  const auto again = build(rig);
  EXPECT_GT(first.generation, 0u);
  EXPECT_EQ(again.generation, first.generation);
  EXPECT_EQ(again.to_text(), first.to_text());

  rig.app().supervisor.instance.last_error = "the server could not start";
  const auto changed = build(rig);
  EXPECT_GT(changed.generation, again.generation);
  // Another App's picture differs from the last one numbered; the first App's
  // changed picture, built after it, is numbered after it too.
  const auto elsewhere = build(other);
  EXPECT_GT(elsewhere.generation, changed.generation);
  // Nothing in this App has changed since `changed` was built, yet the number grows: the
  // comparison is with the other App's picture, which was numbered last.
  const auto back = build(rig);
  EXPECT_GT(back.generation, elsewhere.generation);
  EXPECT_EQ(back.to_json()["generation"], back.generation);
}

TEST(UiState, FreshAppShowsTheRouteAndNoOptionalViews) {
  AppRig rig;
  const auto ui = build(rig);
  EXPECT_EQ(ui.name, "");
  EXPECT_EQ(ui.public_url, "");
  EXPECT_EQ(ui.token.attach, "");
  EXPECT_TRUE(ui.route.shown);
  EXPECT_EQ(ui.route.line, "Not set up · 1 Storage → 2 Account");
  EXPECT_FALSE(ui.storage.picked);
  EXPECT_FALSE(ui.storage.kept);
  EXPECT_FALSE(ui.storage.check);
  // A view that is absent in the struct is written to the page as null.
  const auto j = build(rig).to_json();
  EXPECT_TRUE(j["storage"]["picked"].is_null());
  EXPECT_TRUE(j["storage"]["check"].is_null());
}

TEST(UiState, NameAndPublicAddressNeedAStoredToken) {
  Config c = fakes::ready_config();
  c.name = "  mybox ";
  AppRig rig(c);
  // A name in the config is not enough: without a stored token it stays blank in the picture.
  EXPECT_EQ(build(rig).name, "");
  rig.store_token();
  const auto ui = build(rig);
  EXPECT_EQ(ui.name, "mybox");
  EXPECT_EQ(ui.public_url, "https://mybox.tovlane.net");
  EXPECT_EQ(ui.local_url, "http://127.0.0.1:8470");
  EXPECT_TRUE(ui.token.set);
  EXPECT_EQ(ui.token.length, 34u);
}

// The first-run route for the cases the page distinguishes.
TEST(UiState, RouteFollowsTheStepsAndTheStatus) {
  {  // A folder store, an account listed, status 9, no check made yet.
    AppRig rig(fakes::ready_config());
    rig.run_server();
    rig.app().accounts = {"ann"};
    const auto ui = build(rig);
    // The asserts on the tray state stop the test when the rig did not reach the status a case is
    // about; the checks after it would mean nothing then.
    ASSERT_EQ(ui.tray.state, "running");
    EXPECT_TRUE(ui.route.storage);
    EXPECT_TRUE(ui.route.account);
    EXPECT_FALSE(ui.route.shown);
    // Once the route is hidden, its line repeats the tray tooltip, so the page still has a text to
    // show.
    EXPECT_EQ(ui.route.line, ui.tray.tooltip);
    EXPECT_TRUE(ui.route.instance);
  }
  {  // A bucket with its keys whose last check said FAIL: not done even at status 9.
    AppRig rig(bucket_config());
    rig.store("s3-access", "AK");
    rig.store("s3-secret", "SK");
    rig.run_server();
    // A failed check outweighs both the stored keys and the running server, so the first step
    // opens again.
    rig.app().store_check = App::StoreCheck{"FAIL", "denied"};
    const auto ui = build(rig);
    ASSERT_EQ(ui.tray.state, "running");
    EXPECT_FALSE(ui.route.storage);
    EXPECT_TRUE(ui.route.shown);
    EXPECT_EQ(ui.route.line, "Not set up · 1 Storage → 2 Account");
    // A good check and an account seen once: both steps done.
    rig.app().store_check->verdict = "ok";
    // The account list is empty in this rig. The remembered flag alone completes the account step.
    rig.sup().config.accounts_seen = true;
    const auto done = build(rig);
    EXPECT_TRUE(done.route.storage);
    EXPECT_TRUE(done.route.account);
    EXPECT_FALSE(done.route.shown);
  }
  {  // Only the storage step done, at status 0: the line ticks it.
    AppRig rig(fakes::ready_config());
    // No server runs here, so the good check is what proves the storage step.
    rig.app().store_check = App::StoreCheck{"ok", "writable"};
    const auto ui = build(rig);
    EXPECT_EQ(ui.tray.state, "stopped");
    EXPECT_EQ(ui.route.line, "Not set up · 1 Storage ✓ → 2 Account");
  }
  {  // Status 10 with neither step done: not shown, the line is the tooltip.
    Config c = bucket_config();
    c.name = "mybox";
    AppRig rig(c);
    rig.store_token();
    rig.run_server();
    const auto ui = build(rig);
    ASSERT_EQ(ui.tray.state, "offline");
    // Unlike the running bucket above, an unfinished route stays hidden at this status, which
    // leaves room for the message about the connection.
    EXPECT_FALSE(ui.route.shown);
    EXPECT_EQ(ui.route.line, "mybox.tovlane.net · no connection to the internet");
  }
}

TEST(UiState, RefusedPassTokenIsNoPassStep) {
  Config c = fakes::ready_config();
  c.name = "mybox";
  AppRig rig(c);
  rig.store_token();
  rig.run_server();
  // The token is still stored, but a refusal undoes the pass step: having a token is not the same
  // as having a usable one.
  rig.sup().pass_state = PassState::Refused;
  const auto ui = build(rig);
  EXPECT_EQ(ui.token.attach, "refused");
  EXPECT_FALSE(ui.route.pass);
  rig.sup().pass_state = PassState::Unset;
  // With no answer from the pass service yet, a running sidecar under a running server reads as
  // "waiting", and that is enough for the step.
  rig.sup().sidecar.running = true;
  EXPECT_EQ(build(rig).token.attach, "waiting");
  EXPECT_TRUE(build(rig).route.pass);
}

TEST(UiState, KeptStoreShownOnlyForAnotherBucketProvider) {
  Config c = bucket_config();
  c.kept = fakes::store_of("b2", "https://s3.eu.backblazeb2.com", "old");
  AppRig rig(c);
  auto kept = build(rig).storage.kept;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->label, "Backblaze B2");
  EXPECT_FALSE(kept->keys_set);
  // The kept store's keys have slots of their own, apart from the live pair, so both stores can
  // hold keys at once.
  rig.store("s3-access-kept", "AK");
  rig.store("s3-secret-kept", "SK");
  EXPECT_TRUE(build(rig).storage.kept->keys_set);

  c.kept->provider = "r2";  // the live store's provider
  // The rig was built from the earlier config, so the edited one has to be assigned before the
  // next build.
  rig.sup().config = c;
  EXPECT_FALSE(build(rig).storage.kept);
  // A kept folder store is not shown either, since the view describes buckets only.
  c.kept = fakes::store_of("local", "", "", "/old");
  rig.sup().config = c;
  EXPECT_FALSE(build(rig).storage.kept);
}

TEST(UiState, PickedCardViewUsesNextOrKeptKeys) {
  Config c = bucket_config();
  c.kept = fakes::store_of("b2", "", "old");
  AppRig rig(c);
  // The card names the same provider as the kept store. That is why the kept pair, once stored,
  // counts as the card's keys although no new keys were entered.
  rig.app().picked.card = fakes::store_of("b2", "e", "b");
  rig.app().picked.check = "writable";
  auto p = build(rig).storage.picked;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "Backblaze B2");
  EXPECT_EQ(p->folder, "");
  EXPECT_FALSE(p->keys_set);
  rig.store("s3-access-kept", "AK");
  rig.store("s3-secret-kept", "SK");
  EXPECT_TRUE(build(rig).storage.picked->keys_set);

  // A folder card: the labels differ and the folder is the chooser's start.
  rig.app().picked = App::PickedCard{.card = fakes::store_of("local", "", "", " /mnt/nas "),
                                     .check = "would not fit", .free = 2'000'000'000, .said = "", .needed = 0};
  p = build(rig).storage.picked;
  EXPECT_EQ(p->label, "This computer or a NAS");
  EXPECT_EQ(p->to, "This computer");
  EXPECT_EQ(p->folder, "/mnt/nas");
  EXPECT_EQ(build(rig).storage.dir, "/mnt/nas");
  // Sizes are decimal: 2,000,000,000 bytes reads "2.0 GB". A need of zero is left blank.
  EXPECT_EQ(p->free, "2.0 GB");
  EXPECT_EQ(p->needed, "");
}

// Iterating an ordered_json follows insertion order, so comparing these vectors checks the order
// as well as the set of keys.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The views that a fresh picture leaves null or empty keep their keys in the
// page's order once they hold something.
TEST(UiState, FilledViewsKeepTheirKeyOrder) {
  Config c = bucket_config();
  c.kept = fakes::store_of("b2", "https://s3.eu.backblazeb2.com", "old");
  AppRig rig(c);
  rig.app().store_check = App::StoreCheck{"ok", "writable"};
  rig.app().picked.card = fakes::store_of("s3", "https://s3.amazonaws.com", "next");
  rig.app().tokens = {App::TokenRow{"t1", "obs", "upload", "2026-01-02", "never"}};
  const auto j = build(rig).to_json();
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys_of(j["storage"]["check"]), (Keys{"verdict", "message"}));
  EXPECT_EQ(keys_of(j["storage"]["picked"]),
            (Keys{"provider", "label", "to", "endpoint", "bucket", "key_prefix", "force_path_style", "folder",
                  "keys_set", "check", "free", "needed", "said"}));
  EXPECT_EQ(keys_of(j["storage"]["kept"]),
            (Keys{"provider", "label", "endpoint", "bucket", "force_path_style", "keys_set"}));
  ASSERT_EQ(j["capture"]["tokens"].size(), 1u);
  // Comparing the dumped text catches a swapped field too, because each of the five values is
  // different.
  EXPECT_EQ(j["capture"]["tokens"][0].dump(),
            R"({"id":"t1","name":"obs","scopes":"upload","created":"2026-01-02","last_used":"never"})");
}

TEST(UiState, LastMoveEncoderAndAttachWords) {
  struct MoveCase {
    const char* from;
    const char* old_store;
  };
  // The provider id is turned into a label for the page. An empty id and an unknown one, "gcs",
  // both give an empty label, while the time and the clip count are still shown.
  for (const auto& [from, old_store] : {MoveCase{"r2", "Cloudflare R2"}, MoveCase{"b2", "Backblaze B2"},
                                        MoveCase{"s3", "Amazon S3"}, MoveCase{"other", "Another bucket"},
                                        MoveCase{"local", "This computer"}, MoveCase{"", ""}, MoveCase{"gcs", ""}}) {
    Config c;
    c.last_move = LastMove{"2026-03-04 10:00", from, 12};
    AppRig rig(c);
    const auto m = build(rig).storage.move;
    EXPECT_EQ(m.old_store, old_store) << from;
    EXPECT_EQ(m.last_move, "2026-03-04 10:00");
    EXPECT_EQ(m.old_clips, 12u);
  }

  // Of these four values only 3 selects the hardware encoder; the others fall back to x264.
  for (const std::uint8_t gpu : {0, 1, 2, 3}) {
    auto options = AppRig::with({});
    options.gpu = GpuState{gpu};
    AppRig rig(options);
    EXPECT_EQ(build(rig).capture.encoder, gpu == 3 ? "jim_nvenc" : "x264") << int(gpu);
  }

  AppRig rig(fakes::ready_config());
  struct AttachCase {
    PassState state;
    bool supervising, edge_running;
    const char* word;
  };
  // A pass state other than Unset gives its own word. Unset reads as "waiting" only when the phase
  // is Supervising and the sidecar runs; with either one missing the word is empty.
  for (const auto& [state, supervising, edge_running, word] : {
           AttachCase{PassState::Waiting, false, false, "waiting"},
           AttachCase{PassState::Accepted, false, false, "accepted"},
           AttachCase{PassState::Refused, true, true, "refused"},
           AttachCase{PassState::Unset, true, true, "waiting"},
           AttachCase{PassState::Unset, true, false, ""},
           AttachCase{PassState::Unset, false, true, ""},
       }) {
    if (supervising) {
      rig.sup().phase.value = Phase::Supervising{};
    } else {
      rig.sup().phase.value = Phase::Idle{};
    }
    rig.sup().pass_state = state;
    rig.sup().sidecar.running = edge_running;
    EXPECT_EQ(build(rig).token.attach, word) << int(state) << supervising << edge_running;
  }
}

TEST(UiState, CapView) {
  Config c = fakes::ready_config();
  // One byte short of 2 GB: the whole gigabytes are cut off, not rounded, so the field shows 1.
  c.cap = Cap{1'999'999'999, true};
  AppRig rig(c);
  auto cap = build(rig).storage.cap;
  EXPECT_EQ(cap.gb, 1u);
  // Until the server has reported its numbers, the used text is blank instead of claiming zero.
  EXPECT_EQ(cap.used, "");
  EXPECT_EQ(cap.pct, 0u);
  rig.app().monitor.stats = ServerStats{.clips = 3, .used = 999'999'999, .budget = 0};
  cap = build(rig).storage.cap;
  EXPECT_EQ(cap.used_bytes, 999'999'999u);
  EXPECT_EQ(cap.used, "1.0 GB");
  EXPECT_EQ(cap.pct, 50u);  // 50.000000025 %

  // A cap of zero must give 0 percent and not a division by zero, even though used bytes are still
  // reported.
  c.cap = Cap{};
  rig.sup().config = c;
  cap = build(rig).storage.cap;
  EXPECT_EQ(cap.pct, 0u);
  EXPECT_EQ(cap.cap, "0.00 GB");
}

TEST(UiState, Percentages) {
  struct Case {
    std::uint64_t part, whole, pct;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Halves round up: 1 of 200 is 0.5 and gives 1, while 1 of 201 is just below and gives 0. A
  // whole of zero gives 0 and more than the whole gives 100. The largest values show that the
  // calculation must not overflow, since 100 times such a part does not fit in 64 bits.
  for (const auto& [part, whole, pct] : {Case{0, 0, 0}, Case{5, 0, 0}, Case{1, 200, 1}, Case{1, 201, 0},
                                         Case{3, 2, 100}, Case{max, max, 100}, Case{max / 2, max, 50}}) {
    EXPECT_EQ(percent_of(part, whole), pct) << part << "/" << whole;
  }
}

TEST(UiState, MoveViewCountsClipsAndBytes) {
  AppRig rig(fakes::ready_config());
  auto& move = rig.app().move;
  move.stage = App::MoveStage::Copying;
  auto& r = move.report;
  r.plan_clips = 4;
  r.plan_bytes = 1000;
  // A clip is done when its count reaches the first number of its plan: a has 2 of 2, b 1 of 1 and
  // d 0 of 0, while c has none of its 1. The second number is the clip's bytes, and together they
  // make the planned 1000.
  r.clip_plans = {{"a", {2, 400}}, {"b", {1, 300}}, {"c", {1, 300}}, {"d", {0, 0}}};
  r.clip_counts = {{"a", 2}, {"b", 1}};
  r.copied_clips = {"a"};
  r.finished_bytes = 700;
  // Bytes of an unfinished object are added to the finished ones: 700 + 45 = 745. Without them the
  // bar would stand still during a large object.
  r.progress = {{"c/1", 45}};
  const auto m = build(rig).storage.move;
  EXPECT_EQ(m.stage, "copying");
  EXPECT_EQ(m.clips_done, 3u);     // a, b and the empty d
  EXPECT_EQ(m.already_clips, 1u);  // b was at the destination already
  EXPECT_EQ(m.new_clips, 1u);
  EXPECT_EQ(m.bytes_done, 745u);
  EXPECT_EQ(m.pct, 75u);  // 74.5 rounds away from zero

  r.plan_bytes = 0;
  EXPECT_EQ(build(rig).storage.move.pct, 0u);
  // A plan smaller than what was already copied, 745 of 500, stops at 100 percent.
  r.plan_bytes = 500;
  EXPECT_EQ(build(rig).storage.move.pct, 100u);
}

TEST(UiState, FailedWhyIsOneShortLine) {
  const std::string s160(160, 'x');
  struct Case {
    std::string in, out;
  };
  // Outer spaces go first, then a single final dot, so "done.." keeps one. The length is limited
  // last: 160 characters and a dot fit without an ellipsis, because the dot is gone before the
  // count.
  for (const auto& [in, out] : {
           Case{"  access denied.  ", "access denied"},
           Case{"done..", "done."},
           Case{s160, s160},
           Case{s160 + ".", s160},
           Case{std::string(200, 'y'), std::string(160, 'y') + "…"},
           // Characters, not bytes: 161 two-byte characters keep 160.
           Case{[] { std::string t; for (int i = 0; i < 161; ++i) t += "é"; return t; }(),
                [] { std::string t; for (int i = 0; i < 160; ++i) t += "é"; return t + "…"; }()},
       }) {
    EXPECT_EQ(failed_why_text(in), out);
  }
  AppRig rig;
  // The picture passes the stored failure through the same shortening.
  rig.app().move.report.first_failure = " copy refused. ";
  EXPECT_EQ(build(rig).storage.move.failed_why, "copy refused");
}

TEST(UiState, InvalidUtf8InPathsBecomesReplacementCharacter) {
  // A path may hold bytes that are not UTF-8, but the JSON writer refuses them by default, so they
  // are replaced before the picture is written. The lone 0xC3 below is the start of a two-byte
  // character cut short, and it also becomes one replacement character.
  AppRig rig(AppRig::at_home("/home/\xff" "owner"));
  rig.app().obs_folder = "/obs/\xc3";
  const auto ui = build(rig);
  EXPECT_EQ(ui.settings.drop_folder, "/home/\xEF\xBF\xBDowner/Videos/tovlane");
  EXPECT_EQ(ui.settings.log_folder, "/home/\xEF\xBF\xBDowner/.local/share/Tovlane/logs");
  // With no card picked, the folder chooser here starts at the drop folder.
  EXPECT_EQ(ui.storage.dir, ui.settings.drop_folder);
  EXPECT_EQ(ui.capture.obs_folder, "/obs/\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8(ui.to_text()));
}

TEST(UiState, ProblemsInOrder) {
  auto options = AppRig::with(bucket_config());
  // Without the sidecars the build counts as incomplete, which puts the missing programs at the
  // head of the list.
  options.sidecars = false;
  AppRig rig(options);
  rig.sup().port_holders = {PortHolder{"nginx", 8082}};
  rig.sup().instance.last_error = "tovlane-server could not start";
  rig.sup().sidecar.last_error = "pass edge: refused";
  const std::vector<std::string> want = {
      "This build is missing tovlane-server, tovlane-pass-edge, cloudflared, ffmpeg, ffprobe — reinstall Tovlane.",
      "Add a bucket: the endpoint, its name and a key pair.",
      "8082 is in use by nginx. Close it, then press Start.",
      "tovlane-server could not start",
      "pass edge: refused",
  };
  // The whole list is compared, so the order counts: missing programs, missing settings, ports in
  // use, then the last errors of the server and of the sidecar.
  EXPECT_EQ(build(rig).problems, want);
  // With its keys the bucket needs nothing more.
  rig.store("s3-access", "AK");
  rig.store("s3-secret", "SK");
  EXPECT_EQ(build(rig).problems.size(), 4u);
}

TEST(UiState, LiveStoreFacts) {
  AppRig rig(fakes::ready_config());
  rig.app().monitor.free_bytes = 12'000'000'000;
  rig.app().monitor.stats = ServerStats{.clips = 7, .used = 120'000'000, .budget = 0};
  rig.app().monitor.live_verdict = "writable";
  // Moving the clock's base back makes the App about 300,000 ms old. A verdict from 60,000 ms is
  // then 240,000 ms old, which reads "4 min", and the short time the test itself takes does not
  // change that.
  rig.app().clock_base -= std::chrono::minutes(5);
  rig.app().monitor.live_verdict_at = 60'000;
  const auto l = build(rig).storage.live;
  EXPECT_EQ(l.label, "This computer");
  // For a folder store, the bucket field carries the folder's path.
  EXPECT_EQ(l.bucket, "/srv/clips");
  EXPECT_EQ(l.free, "12 GB free");
  EXPECT_EQ(l.clips, 7u);
  // Smaller sizes get more decimals: 0.12 GB here, 12 GB for the free space above.
  EXPECT_EQ(l.size, "0.12 GB");
  EXPECT_EQ(l.checked_ago, "checked 4 min ago");
  EXPECT_EQ(l.verdict, "writable");
  EXPECT_EQ(l.change, "move to another folder: not in this server build");
  // A verdict taken "later" than now (another clock) reads as just taken.
  rig.app().monitor.live_verdict_at = 99'999'999;
  EXPECT_EQ(build(rig).storage.live.checked_ago, "checked 0 s ago");
}

TEST(UiState, CheckedAgoText) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // Units are cut off, not rounded, so 59,999 ms is still 59 s. Hours are the largest unit:
  // 90,000,000 ms stays "25 h", whereas the update line counts days.
  for (const auto& [ms, text] : {Case{0, "checked 0 s ago"}, Case{59'999, "checked 59 s ago"},
                                 Case{60'000, "checked 1 min ago"}, Case{3'599'999, "checked 59 min ago"},
                                 Case{3'600'000, "checked 1 h ago"}, Case{90'000'000, "checked 25 h ago"}}) {
    EXPECT_EQ(checked_ago_text(ms), text);
  }
}

TEST(UiState, StatusWordsAndDiscordState) {
  EXPECT_EQ(status_word(StatusCode::Online), "running");
  EXPECT_EQ(status_word(StatusCode::Withdrawn), "paused");
  EXPECT_EQ(status_word(StatusCode::TokenRefused), "refused");
  // A number without a word of its own reads as "stopped".
  EXPECT_EQ(status_word(static_cast<StatusCode>(11)), "stopped");
  EXPECT_EQ(status_word(StatusCode::Failed), "stopped");

  Config c;
  c.discord.guild_id = " 123456789012345678 ";
  c.discord.just_me = true;
  AppRig rig(c);
  EXPECT_EQ(build(rig).discord.state, "linked · just me");
  // A refused bind outranks the link, although the guild id is still in the config.
  rig.app().bind_refused = true;
  EXPECT_EQ(build(rig).discord.state, "refused");
}

TEST(UiState, UpdateLine) {
  using S = App::UpdateStage;
  App::UpdateState u;
  EXPECT_EQ(update_view(u, 0, true).stage, "quiet");
  EXPECT_EQ(update_view(u, 0, true).said, "");

  u.nothing_found = true;
  u.last_checked = 1000;
  // The check was at 1000, so 7,999 ms have passed and the result itself is still shown. At 8,000
  // ms the age moves into the stage and the second text empties. The later ages count from 1000 as
  // well: 61,000 is exactly one minute after it.
  EXPECT_EQ(update_view(u, 8999, false).stage, "up to date");
  EXPECT_EQ(update_view(u, 8999, false).said, "checked just now");
  EXPECT_EQ(update_view(u, 9000, false).stage, "checked just now");
  EXPECT_EQ(update_view(u, 9000, false).said, "");
  EXPECT_EQ(update_view(u, 61'000, false).stage, "checked 1 min ago");
  EXPECT_EQ(update_view(u, 1000 + 86'400'000, false).stage, "checked 1 d ago");
  // A check under way hides the earlier result and its age.
  u.checking = true;
  EXPECT_EQ(update_view(u, 8999, false).stage, "Checking…");
  EXPECT_EQ(update_view(u, 8999, false).said, "");

  App::UpdateState r;
  r.stage = S::Ready;
  r.stage_text = "1.3.0";
  struct Case {
    bool in_hand;
    std::optional<std::string> note, brake;
    const char* said;
  };
  // Without the installer in hand, a progress note replaces the download text, while a failure
  // note gets the version put in front. With it in hand, a brake naming this version reports that
  // it was not installed; otherwise the version is ready, and a note is appended.
  for (const auto& [in_hand, note, brake, said] : {
           Case{false, std::nullopt, std::nullopt, "downloading 1.3.0"},
           Case{false, "Downloading…", std::nullopt, "Downloading…"},
           Case{false, "the download did not work: x", std::nullopt, "1.3.0 — the download did not work: x"},
           Case{true, std::nullopt, "1.3.0", "1.3.0 not installed — no automatic retry"},
           Case{true, std::nullopt, std::nullopt, "1.3.0 is ready"},
           Case{true, "waiting for you to install it", std::nullopt, "1.3.0 is ready — waiting for you to install it"},
       }) {
    r.installer_in_hand = in_hand;
    r.note = note;
    r.brake = brake;
    const auto v = update_view(r, 0, true);
    EXPECT_EQ(v.said, said);
    EXPECT_EQ(v.stage, "ready");
    EXPECT_EQ(v.version, "1.3.0");
    // Only the installer in hand decides this. The brake changes the text but leaves the update
    // installable by hand.
    EXPECT_EQ(v.installable, in_hand);
  }
  App::UpdateState f;
  f.stage = S::Failed;
  // In the Failed stage this text is a message and not a version, so it goes to the said line and
  // the version stays empty.
  f.stage_text = "nothing for this computer yet";
  EXPECT_EQ(update_view(f, 0, true).said, "nothing for this computer yet");
  EXPECT_EQ(update_view(f, 0, true).version, "");
}

}  // namespace
