// The guided set-up through the command dispatcher: the providers' stand-in
// answers the conversation, the stand-in server beside the executable acts
// out the doctor and the move's dry run on real folders. A made bucket
// becomes the live store (and the server restarts on it) or the picked card
// (checked and planned); refusals and failures end in their state words; no
// secret reaches the log, the view, config.json or the stand-in's records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_env.hpp"
#include "fakes/provider_stand_in.hpp"
#include "interface/ui.hpp"
#include "support/command_rig.hpp"
#include "support/eventually.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using fakes::AppRig;
using fakes::CommandRig;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The rig's bucket_name hook returns this name, so tests can prepare the server's folder and
// doctor verdict for the bucket before the set-up makes it.
const std::string BUCKET = "tovlane-t3st01";
const std::string CF_ACCOUNT = "4e1f0c2b9d7a";
// The pasted secrets are distinctive strings, so a plain text search of the log or the view is
// enough to show that one leaked.
const std::string CF_PASTED = "cfPasted-7d2e91c40b";
const std::string B2_KEY_ID = "0005a1b2c3d4e5f";
const std::string B2_KEY = "K005pastedKeyNeverShown";

json seed(std::vector<std::string> b2_caps = {"writeBuckets", "writeKeys", "deleteKeys"}) {
  return {{"cloudflare",
           {{"accounts", {{{"id", CF_ACCOUNT}, {"name", "Main"}}}},
            {"tokens", {{{"id", "pastedTok1"}, {"value", CF_PASTED}}}}}},
          {"b2",
           {{"keys", {{{"keyId", B2_KEY_ID}, {"key", B2_KEY}, {"accountId", "b2acct"}, {"capabilities", b2_caps}}}},
            {"s3ApiUrl", "https://s3.eu-central-003.backblazeb2.test"}}}};
}

// All four fields are sent for either provider, with those that belong to the other one left
// empty.
json r2_args(std::string token = CF_PASTED) {
  return {{"provider", "r2"}, {"token", token}, {"keyId", ""}, {"key", ""}};
}
json b2_args(std::string key_id = B2_KEY_ID, std::string key = B2_KEY) {
  return {{"provider", "b2"}, {"token", ""}, {"keyId", key_id}, {"key", key}};
}

// The newline pins the end of the line but not its start, so a prefix before the text is accepted
// while a longer message that merely begins with it is not.
bool has_line(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// An app over the fakes with the stand-in server beside its executable and
// the set-up pointed at the providers' stand-in.
struct SetupRig {
  explicit SetupRig(Config config) : r(AppRig::with(std::move(config))), server(r.rig.paths.exe_dir) {
    if (!providers.running()) return;
    providers.seed(seed());
    SetupSettings& settings = r.rig.app().setup_settings;
    settings.hosts = providers.hosts();
    settings.request_timeout = 3s;
    // The wait between doctor runs after a denial. It is short enough for four runs in one test,
    // yet long enough for a test to change the verdict between two of them.
    settings.denied_wait = 300ms;
    settings.bucket_name = [] { return BUCKET; };
  }
  // The bucket as the stand-in server sees it (a folder it can write).
  void bucket_exists() { fs::create_directories(server.path("buckets/" + BUCKET)); }
  // The verdict is filed under BUCKET, so it applies to the bucket the set-up makes and not to
  // another store the server may be asked about.
  void doctor_says(const json& verdict) { server.set_scenario({{"stores", {{BUCKET, {{"doctor", verdict}}}}}}); }
  // Expects the command to succeed. There are two layers to check: whether an answer came at all,
  // and whether it holds a value or an error. A failure is recorded and a null json returned, so
  // the caller goes on.
  json run(const json& args) {
    const auto answer = r.run("setup_store", args);
    EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    return answer && *answer ? json::parse((**answer).dump()) : json();
  }
  // The counterpart of run: expects an answer that is an error and returns its sentence. An
  // unexpected success records a failure and gives an empty string.
  std::string refused(const json& args) {
    const auto answer = r.run("setup_store", args);
    EXPECT_TRUE(answer && !*answer);
    return answer && !*answer ? answer->error() : "";
  }
  // Counts the recorded server calls whose text mentions "doctor". Each comparison adds 0 or 1, so
  // a call that mentions it twice still counts once.
  int doctor_runs() const {
    int n = 0;
    for (const auto& call : server.calls()) n += call.dump().find("doctor") != std::string::npos;
    return n;
  }
  // An absent entry, a failed read and an empty value all come back as "", so comparing with ""
  // shows that nothing readable is stored there.
  std::string secret(std::string_view entry) {
    auto value = r.rig.credentials->get(entry);
    return value && *value ? std::string((*value)->view()) : "";
  }

  // The order of these members matters. The server is built from r's executable folder, so r must
  // come before it; on the way out the server goes first, then the app, and the providers last.
  fake::ProviderStandIn providers;
  CommandRig r;
  fake::FakeSidecars server;
};

// The key prefix is kept although there is no store, so a test can see that the set-up carries it
// over into the store it makes.
Config no_store() {
  Config c = fakes::ready_config();
  c.storage = Storage{};
  c.storage.key_prefix = "team/";
  return c;
}

Config live_folder(const std::string& dir) {
  Config c = fakes::ready_config();
  c.storage.dir = dir;
  return c;
}

}  // namespace

TEST(SetupStore, WithNoStoreInUseTheBucketBecomesTheLiveStoreAndTheServerRestartsOnIt) {
  SetupRig s(no_store());
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  s.bucket_exists();
  auto& sup = s.r.rig.sup();
  sup.start();
  (void)sup.tick();  // supervising, but nothing runs without a store
  ASSERT_EQ(s.r.rig.host->count("spawn instance"), 0);
  const json view = s.run(r2_args("  " + CF_PASTED + "\n"));

  EXPECT_EQ(view["storage"]["setup"],
            json::parse(R"({"provider":"r2","state":"ready","said":"","deleted":true,"unanswered":false})"));
  const Storage expected{"r2", "https://" + CF_ACCOUNT + ".r2.stand-in.test", BUCKET, "", "team/", false, ""};
  EXPECT_EQ(s.r.rig.app().config().storage, expected);
  const auto saved = load_config_file(s.r.rig.paths.config_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->storage, expected);

  const json cf = s.providers.state()["cloudflare"];
  ASSERT_EQ(cf["tokens"].size(), 1u);  // the pasted token is gone
  const std::string made_value = cf["tokens"][0]["value"];
  EXPECT_EQ(s.secret("s3-access"), cf["tokens"][0]["id"]);
  EXPECT_EQ(s.secret("s3-secret"), sha256_hex(made_value));
  EXPECT_EQ(s.secret("s3-access-next"), "");

  const std::string log = s.r.rig.log_text();
  const std::string lines[] = {
      "storage: set up: Cloudflare R2: making the bucket",
      "storage: set up: the bucket " + BUCKET + " was made",
      "storage: set up: Cloudflare R2: making a key",
      "storage: set up: a key for that bucket alone was made",
      "storage: set up: the pasted token was deleted",
      "storage: set up: Cloudflare R2: " + BUCKET + " and its key made; checking",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = log.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // Each step is logged once a try.
  for (const auto& step : {"making the bucket", "making a key"}) {
    const std::string line = std::string("storage: set up: Cloudflare R2: ") + step + "\n";
    std::size_t seen = 0;
    for (auto p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << step << "\n" << log;
  }
  EXPECT_EQ(view["storage"]["check"]["verdict"], "ok");

  // The server restarts on the new store.
  EXPECT_TRUE(sup.restart_after_stop);
  for (int i = 0; i < 5 && s.r.rig.host->count("spawn instance") == 0; ++i) (void)sup.tick();
  EXPECT_EQ(s.r.rig.host->count("spawn instance"), 1);
  EXPECT_EQ(s.r.rig.host->envs[0]["S3_BUCKET"], BUCKET);

  // No secret anywhere it could be read back.
  const std::string config_text = fakes::read_file(s.r.rig.paths.config_file);
  const std::string records = s.providers.records_text();
  for (const std::string& secret : {CF_PASTED, made_value, sha256_hex(made_value)}) {
    for (const auto& [where, text] : {std::pair{"log", log}, {"view", view.dump()}, {"config.json", config_text},
                                      {"records", records}}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where;
    }
  }
  EXPECT_FALSE(s.r.shell.events.empty());
  for (const auto& [event, payload] : s.r.shell.events) EXPECT_EQ(event, "tovlane://changed");
}

TEST(SetupStore, WithALiveFolderTheBucketBecomesThePickedCardAndItsDryRunIsReady) {
  fakes::TempDir clips("clips");
  fs::create_directories(clips.path + "/clip1");
  // The one clip is 100 bytes long, which is the plan_bytes the dry run must report further down.
  std::ofstream(clips.path + "/clip1/a.mp4") << std::string(100, 'v');
  SetupRig s(live_folder(clips.path));
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  s.bucket_exists();
  const Config before = s.r.rig.app().config();
  // One blank before the key id and one after the key: both have to be trimmed to match the seeded
  // pair.
  const json view = s.run(b2_args(" " + B2_KEY_ID, B2_KEY + " "));

  EXPECT_EQ(view["storage"]["setup"]["state"], "ready");
  EXPECT_EQ(view["storage"]["setup"]["deleted"], true);
  EXPECT_EQ(s.r.rig.app().config(), before);  // the live store stays
  ASSERT_TRUE(s.r.rig.app().picked.card);
  EXPECT_EQ(*s.r.rig.app().picked.card,
            (Storage{"b2", "https://s3.eu-central-003.backblazeb2.test", BUCKET, "", "", false, ""}));
  EXPECT_EQ(s.r.rig.app().picked.check, "writable");
  EXPECT_EQ(s.r.rig.app().move.stage, App::MoveStage::Ready);
  EXPECT_EQ(s.r.rig.app().move.plan_bytes, 100u);

  // The pasted key was deleted, so the first key left at the provider is the one the set-up made.
  const json key = s.providers.state()["b2"]["keys"][0];
  EXPECT_EQ(s.secret("s3-access-next"), key["keyId"]);
  EXPECT_EQ(s.secret("s3-secret-next"), key["key"]);
  // The live entries stay empty and no restart is asked for: a picked card must not disturb the
  // folder the app is using.
  EXPECT_EQ(s.secret("s3-access"), "");
  EXPECT_FALSE(s.r.rig.sup().restart_after_stop);
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: Backblaze B2 is writable"));
  for (const std::string& secret : {B2_KEY, key["key"].get<std::string>()}) {
    EXPECT_EQ(s.r.rig.log_text().find(secret), std::string::npos);
    EXPECT_EQ(view.dump().find(secret), std::string::npos);
  }
}

TEST(SetupStore, RefusesToStartWithItsSentenceAndChangesNothing) {
  Config live_r2 = fakes::ready_config();
  live_r2.storage = Storage{"r2", "https://acct.r2.test", "live", "", "", false, ""};
  SetupRig s(live_r2);
  // With its keys stored, the live R2 store counts as in use, which is what makes the last case
  // "on now". Without them the set-up would replace the store, as the next test shows.
  s.r.rig.store("s3-access", "LIVE-A");
  s.r.rig.store("s3-secret", "LIVE-S");
  struct Case {
    json args;
    std::string error;
  };
  // The sentence quotes the provider as it was sent: " other " keeps its own trailing blank and
  // gains the separating one, hence two blanks before "has". A blank-padded " r2 " is still
  // recognised, so that case gets past the provider check and fails on its blank token instead.
  const Case cases[] = {
      {{{"provider", "s3"}, {"token", "t"}, {"keyId", "i"}, {"key", "k"}}, "s3 has no set up"},
      {{{"provider", " other "}, {"token", "t"}, {"keyId", "i"}, {"key", "k"}}, " other  has no set up"},
      {{{"provider", "local"}, {"token", "t"}, {"keyId", "i"}, {"key", "k"}}, "local has no set up"},
      {{{"provider", "gcs"}, {"token", "t"}, {"keyId", "i"}, {"key", "k"}}, "gcs has no set up"},
      {{{"provider", " r2 "}, {"token", " \n"}, {"keyId", "i"}, {"key", "k"}}, "not set"},  // taken as r2
      {b2_args("   ", "k"), "not set"},
      {b2_args("i", ""), "not set"},
      {r2_args(), "on now"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.refused(c.args), c.error) << c.args.dump();
  // The refusals must leave no trace in the set-up's state, or the view would show a set-up that
  // never began.
  EXPECT_EQ(s.r.rig.app().setup.state, "");
  EXPECT_FALSE(s.r.rig.app().setup.provider);
  EXPECT_FALSE(s.r.rig.app().picked.card);

  // While a set-up is in a step, another is refused (picking its card is, too).
  s.r.rig.app().setup.state = "making a key";
  // These arguments are valid and B2 is not the live provider, so the step set by hand above is
  // what causes the refusal.
  EXPECT_EQ(s.refused(b2_args()), "not now");
  EXPECT_FALSE(s.r.rig.app().picked.card);
}

// A bucket store without its keys is not in use: the set-up replaces it.
TEST(SetupStore, ALiveBucketWithoutItsKeysIsReplacedByTheNewBucket) {
  // The same store as in the test before, but no keys are put in the credential store.
  Config keyless = fakes::ready_config();
  keyless.storage = Storage{"r2", "https://acct.r2.test", "live", "", "", false, ""};
  SetupRig s(keyless);
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  s.bucket_exists();
  const json view = s.run(r2_args());
  EXPECT_EQ(view["storage"]["setup"]["state"], "ready");
  // The new bucket goes into the live configuration and not onto a picked card, just as when there
  // is no store at all.
  EXPECT_EQ(s.r.rig.app().config().storage.bucket, BUCKET);
  EXPECT_FALSE(s.r.rig.app().picked.card);
  EXPECT_NE(s.secret("s3-secret"), "");
}

TEST(SetupStore, AProviderThatRefusesOrDoesNotAnswerEndsTheSetUp) {
  SetupRig s(no_store());
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  s.providers.answer("GET /client/v4/accounts",
                     {{"status", 403}, {"body", R"({"success":false,"errors":[{"message":"Authentication error"}]})"}});
  json view = s.run(r2_args());
  EXPECT_EQ(view["storage"]["setup"], json::parse(R"({"provider":"r2","state":"refused",
            "said":"Authentication error","deleted":false,"unanswered":false})"));
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: set up: Cloudflare R2 refused: Authentication error"));

  // A plain-http S3 address from Backblaze: unanswered, nothing stored.
  s.providers.answer("GET /b2api/v3/b2_authorize_account",
                     {{"body", json({{"accountId", "a1"},
                                     {"authorizationToken", "t"},
                                     {"apiInfo",
                                      {{"storageApi",
                                        {{"apiUrl", "https://127.0.0.1:1"},
                                         {"s3ApiUrl", "http://s3.test"},
                                         {"capabilities", {"writeBuckets", "writeKeys"}}}}}}})
                                   .dump()}});
  view = s.run(b2_args());
  // What could not be reached is named for the page.
  EXPECT_EQ(view["storage"]["setup"], json::parse(R"({"provider":"b2","state":"unreachable",
            "said":"b2_authorize_account named https://127.0.0.1:1 and http://s3.test","deleted":false,
            "unanswered":false})"));
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: set up: Backblaze B2 did not answer: b2_authorize_account named "
                                           "https://127.0.0.1:1 and http://s3.test"));

  // The provider quotes the pasted key back: neither the log nor the view repeats it.
  s.providers.answer("GET /b2api/v3/b2_authorize_account",
                     {{"status", 401}, {"body", json({{"message", "bad key " + B2_KEY}}).dump()}});
  view = s.run(b2_args());
  EXPECT_EQ(view["storage"]["setup"]["said"], "bad key (redacted)");
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: set up: Backblaze B2 refused: bad key (redacted)"));
  EXPECT_EQ(s.r.rig.log_text().find(B2_KEY), std::string::npos);
  EXPECT_EQ(s.secret("s3-access"), "");
  EXPECT_FALSE(s.r.rig.app().config().storage.complete());
}

TEST(SetupStore, ADeniedBucketIsAskedAgainAtMostThreeMoreTimes) {
  SetupRig s(no_store());
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  s.bucket_exists();
  s.doctor_says("denied");
  json view = s.run(r2_args());
  EXPECT_EQ(view["storage"]["setup"]["state"], "denied");
  // The first run plus three repeats makes four doctor runs, after which the denial is final.
  EXPECT_EQ(s.doctor_runs(), 4);

  // Denied twice, then writable: ready.
  s.providers.seed(seed());
  s.server.clear_calls();
  ASSERT_TRUE(s.r.rig.app().save_config(no_store()));
  (void)s.r.rig.credentials->remove("s3-access");
  // Polls the recorded calls until two doctor runs are seen, then changes the verdict during the
  // 300ms wait before the third. Two denials and one "ok" make the three runs expected below. The
  // thread's destructor asks it to stop and joins it, so a set-up that ends early does not leave
  // the test hanging.
  std::jthread switcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && s.doctor_runs() < 2) std::this_thread::sleep_for(10ms);
    s.doctor_says("ok");
  });
  view = s.run(r2_args());
  EXPECT_EQ(view["storage"]["setup"]["state"], "ready");
  EXPECT_EQ(s.doctor_runs(), 3);
}

TEST(SetupStore, APastedB2KeyWithoutDeleteKeysEndsReadyButSaysItWasNotDeleted) {
  SetupRig s(no_store());
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  // The pasted key can make buckets and keys but not delete keys. The bucket and its new key are
  // still good, so the state is "ready" and the leftover key is reported separately.
  s.providers.seed(seed({"writeBuckets", "writeKeys"}));
  s.bucket_exists();
  const json view = s.run(b2_args());
  EXPECT_EQ(view["storage"]["setup"], json::parse(R"({"provider":"b2","state":"ready",
            "said":"","deleted":false,"unanswered":true})"));
  EXPECT_TRUE(has_line(s.r.rig.log_text(),
                       "storage: set up: the pasted key was not deleted: the key you pasted lacks deleteKeys"));
}

// A provider that quotes back what it gave the set-up after the paste (the
// new token, the session token, the new key): the owner sees the refusal and
// the log has it, each secret redacted.
TEST(SetupStore, SecretsAProviderQuotesBackAreNeverShownOrLogged) {
  // A fresh rig for each provider keeps one provider's log and quoted secrets out of the other's
  // checks.
  for (const bool b2 : {false, true}) {
    SetupRig s(no_store());
    if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
    s.bucket_exists();
    json quoting = seed();
    quoting["quote_secrets"] = true;
    s.providers.seed(quoting);
    const json view = s.run(b2 ? b2_args() : r2_args());
    EXPECT_EQ(view["storage"]["setup"]["state"], "ready") << b2;
    EXPECT_EQ(view["storage"]["setup"]["deleted"], false) << b2;
    const std::string said = view["storage"]["setup"]["said"];
    EXPECT_EQ(said, b2 ? "not for (redacted) (redacted) (redacted) (redacted)"
                       : "cannot delete while (redacted) (redacted) (redacted) exist");
    const json quoted = s.providers.state()["quoted"];
    ASSERT_EQ(quoted.size(), b2 ? 4u : 3u) << quoted.dump();
    const std::string log = s.r.rig.log_text();
    EXPECT_TRUE(has_line(log, std::string("storage: set up: the pasted ") + (b2 ? "key" : "token") +
                                  " was not deleted: " + said));
    for (const auto& value : quoted) {
      EXPECT_EQ(log.find(value.get<std::string>()), std::string::npos) << value;
      EXPECT_EQ(view.dump().find(value.get<std::string>()), std::string::npos) << value;
    }
  }
}

TEST(SetupStore, AFailureAfterTheBucketWasMadeEndsUnavailableAndKeepsWhatWasStored) {
  SetupRig s(no_store());
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  // Credential writes fail from here on, while the provider still answers. The set-up therefore
  // gets as far as making the bucket and stops when it tries to store the key.
  s.r.rig.keyring->refuse_writes_with("locked");
  const json view = s.run(r2_args());
  EXPECT_EQ(view["storage"]["setup"]["state"], "unavailable");
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: set up: the credential store refused: locked"));
  // The bucket stays at the provider, but the live configuration stays incomplete, so the app does
  // not point at a store whose keys it could not save.
  EXPECT_EQ(s.providers.state()["cloudflare"]["buckets"][CF_ACCOUNT].size(), 1u);  // not rolled back
  EXPECT_FALSE(s.r.rig.app().config().storage.complete());
}

namespace {

// Polls every 5ms. The 30s limit is spent only when the condition stays false, so a passing test
// does not wait for it.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 30s) {
  return tovlane::fakes::eventually(condition, limit, 5ms);
}

// Folds the three outcomes into one string, so a failed comparison shows whether there was no
// answer, a success or a different error.
std::string refusal(const std::optional<Answer>& answer) {
  if (!answer) return "(no answer)";
  return *answer ? "(answered)" : answer->error();
}

}  // namespace

// A checked card of the provider being set up stays picked while the set-up
// runs: no move may start or switch meanwhile, and a move found under way
// when the set-up settles is neither reset nor given other keys.
TEST(SetupStore, NeitherStartsNorResetsAMoveUnderWay) {
  fakes::TempDir clips("clips");
  SetupRig s(live_folder(clips.path));
  if (!s.providers.running()) GTEST_SKIP() << s.providers.why_not();
  s.bucket_exists();
  App& app = s.r.rig.app();
  const Storage checked{"b2", "https://s3.eu-central-003.backblazeb2.test", "checked", "", "", false, ""};
  app.picked.card = checked;
  app.picked.check = "writable";
  app.move.stage = App::MoveStage::Ready;
  s.r.rig.store("s3-access-next", "CHECKED-A");
  s.r.rig.store("s3-secret-next", "CHECKED-S");
  json slow = seed();
  slow["delay_ms"] = 300;  // every provider answer takes a while: the set-up is caught mid-flow
  s.providers.seed(slow);

  auto setup = s.r.call("main", "setup_store", b2_args());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.r.rig.shared->mutex);
    return app.setup.running();
  }));
  EXPECT_EQ(refusal(s.r.run("start_move")), "not now");
  EXPECT_EQ(refusal(s.r.run("switch_store")), "not now");
  // The set-up's doctor and dry run run the server: a restore would run on a store it may still replace.
  EXPECT_EQ(refusal(s.r.run("restore_from_store")), "not now");
  {
    std::lock_guard lock(s.r.rig.shared->mutex);
    EXPECT_EQ(app.move.stage, App::MoveStage::Ready);
    EXPECT_FALSE(app.move.pass);
    // As if a move had got under way all the same: the store already switched.
    app.move.stage = App::MoveStage::Dark;
  }
  ASSERT_TRUE(setup.answered_within(60s));
  EXPECT_EQ(refusal(setup.reply.get()), "(answered)");
  EXPECT_EQ(app.move.stage, App::MoveStage::Dark);
  EXPECT_EQ(app.picked.card, checked);
  EXPECT_EQ(app.picked.check, "writable");
  EXPECT_EQ(s.secret("s3-access-next"), "CHECKED-A");
  EXPECT_EQ(s.secret("s3-secret-next"), "CHECKED-S");
  EXPECT_EQ(app.setup.state, "unavailable");
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: set up: a move is under way"));
}
