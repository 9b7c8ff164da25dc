/*
 * Checks how the configuration, the app's folders, the hardware and the stored credentials become
 * the command lines and environments of the child processes. The fixture holds those inputs as
 * fields; a test changes them and then calls a builder, which reads them afresh. Full tables are
 * compared for the served environment, while the one-shot, probe and move environments are checked
 * mainly by where they depart from it. Bucket keys come in two sets, the live ones and the "-next"
 * ones of a store being moved to, and much of the file makes sure they are not mixed up. The last
 * tests cover the address, registration and build setting helpers.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/paths.hpp"
#include "base/build_settings.hpp"
#include "supervision/env.hpp"
#include "supervision/supervisor.hpp"

using namespace tovlane;

namespace {

using Vars = std::map<std::string, std::string>;

// Flattens the environment to plain text for comparison. Whether a value is marked sensitive is
// lost here, so tests that care look at kind in the original map.
Vars texts(const EnvMap& env) {
  Vars out;
  for (const auto& [name, value] : env) out.emplace(name, std::string(value.text()));
  return out;
}

Storage local_store(std::string dir = "/Volumes/clips") {
  Storage s;
  s.provider = "local";
  s.dir = std::move(dir);
  return s;
}

// The blanks around the values are deliberate: expected tables hold "clips" and "box/", so each
// use of this store also checks the trimming.
Storage r2_store() {
  Storage s;
  s.provider = "r2";
  s.endpoint = " https://acc.r2.cloudflarestorage.com ";
  s.bucket = " clips ";
  s.key_prefix = " box/ ";
  return s;
}

// A configuration, the app folders and a credential store the test fills.
class EnvTest : public ::testing::Test {
 protected:
  EnvTest() : paths(AppPaths::derive("/home/ann", "/opt/tovlane")) {
    auto keyring = std::make_unique<MemoryKeyring>();
    // Non-owning; the keyring belongs to store after the move below. Tests use it to count reads
    // and to make the keyring refuse.
    keyring_ = keyring.get();
    store = std::make_unique<Cached>(std::move(keyring));
    hardware.cores = 8;
  }

  // The assertion ends only put itself, not the test that called it.
  void put(std::string_view entry, std::string_view value) { ASSERT_TRUE(store->set(entry, Secret(value))); }
  void with_live_keys() {
    put("s3-access", "AKLIVE");
    put("s3-secret", "SKLIVE");
  }
  void with_next_keys() {
    put("s3-access-next", "AKNEXT");
    put("s3-secret-next", "SKNEXT");
  }
  std::expected<CommandSpec, CommandError> serve() { return serve_command(config, paths, *store, hardware); }
  // A refused command is recorded as a failure and yields an empty map, so a later at() throws
  // instead of reading a spec that is not there. The streamed message is evaluated only on
  // failure, when error() may be read.
  Vars served() {
    auto spec = serve();
    EXPECT_TRUE(spec) << spec.error().message();
    return spec ? texts(spec->env) : Vars{};
  }

  Config config;
  AppPaths paths;
  HardwareInfo hardware;
  MemoryKeyring* keyring_;
  std::unique_ptr<Cached> store;
};

const std::string ROOT = "/home/ann/.local/share/Tovlane";

}  // namespace

TEST_F(EnvTest, LocalStoreWithoutPassGetsEveryVariableOfItsTable) {
  config.storage = local_store(" /Volumes/clips ");
  config.port = 8471;
  auto spec = serve();
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->program, "/opt/tovlane/tovlane-server");
  EXPECT_EQ(spec->args, std::vector<std::string>{"serve"});
  EXPECT_EQ(spec->current_dir, ROOT);
  EXPECT_TRUE(spec->piped);
  // The whole map is compared, so a variable too many fails like a missing one. Without a Pass the
  // public address is the local one and no cookie name or Discord variable appears. The fixture's
  // 8 cores give 4 threads.
  const Vars expected = {
      {"TOVLANE_LISTEN", "127.0.0.1:8471"},
      {"DATA_DIR", ROOT + "/data"},
      {"SCRATCH_DIR", ROOT + "/scratch"},
      {"STORAGE_BACKEND", "fs"},
      {"STORAGE_DIR", "/Volumes/clips"},
      {"STORAGE_PRICING", "local"},
      {"MEDIA_DELIVERY", "proxy"},
      {"PUBLIC_BASE_URL", "http://127.0.0.1:8471"},
      {"TRUSTED_PROXIES", "127.0.0.1/32"},
      {"FFMPEG_PATH", "/opt/tovlane/ffmpeg"},
      {"FFPROBE_PATH", "/opt/tovlane/ffprobe"},
      {"JOBS_UNSTICK_AFTER", "2m"},
      {"TRANSCODE_THREADS", "4"},
      {"REGISTRATION", "closed"},  // no account seen yet
  };
  EXPECT_EQ(texts(spec->env), expected);
  EXPECT_EQ(keyring_->reads(), 1u);  // only the Pass token's length was asked; no bucket keys
}

// The counterpart of the folder table: a stored Pass token together with the name switches on the
// public address, the cookie name and the Discord variables, and the bucket changes delivery from
// proxy to redirect.
TEST_F(EnvTest, BucketWithPassGetsEveryVariableOfItsTable) {
  put("pass-token", "tvp_abcdefghijklmnopqrst");
  with_live_keys();
  config.name = "  box ";
  config.storage = r2_store();
  config.discord.upload_form = false;
  config.discord.enrich_upload = true;
  config.drop_folder_owner = " ann ";
  config.cap = {250000000000, true};
  config.accounts_seen = true;
  config.registration = "role";
  config.registration_role = " 123456789012345678 ";
  hardware.hwaccel = "cuda";
  hardware.cores = 10;

  auto spec = serve();
  ASSERT_TRUE(spec) << spec.error().message();
  // Blanks around the name, the owner and the role id must not survive: "  box " becomes the host
  // label box, and " 123456789012345678 " follows "role:" directly. Ten cores give 5 threads.
  const Vars expected = {
      {"TOVLANE_LISTEN", "127.0.0.1:8470"},
      {"DATA_DIR", ROOT + "/data"},
      {"SCRATCH_DIR", ROOT + "/scratch"},
      {"STORAGE_BACKEND", "s3"},
      {"S3_ENDPOINT", "https://acc.r2.cloudflarestorage.com"},
      {"S3_BUCKET", "clips"},
      {"S3_REGION", "auto"},
      {"S3_FORCE_PATH_STYLE", "false"},
      {"S3_KEY_PREFIX", "box/"},
      {"S3_ACCESS_KEY", "AKLIVE"},
      {"S3_SECRET_KEY", "SKLIVE"},
      {"STORAGE_PRICING", "r2"},
      {"MEDIA_DELIVERY", "redirect"},
      {"PUBLIC_BASE_URL", "https://box." + std::string(PUBLIC_DOMAIN)},
      {"SESSION_COOKIE_NAME", "__Host-tovlane_session"},
      {"TRUSTED_PROXIES", "127.0.0.1/32"},
      {"DISCORD_APP_ID", std::string(DISCORD_APP_ID)},
      {"DISCORD_PUBLIC_KEY", std::string(DISCORD_PUBLIC_KEY)},
      {"DISCORD_BOT_TOKEN", "managed"},
      {"DISCORD_UPLOAD_FORM", "off"},
      {"DISCORD_ENRICH_UPLOAD", "on"},
      {"FFMPEG_PATH", "/opt/tovlane/ffmpeg"},
      {"FFPROBE_PATH", "/opt/tovlane/ffprobe"},
      {"JOBS_UNSTICK_AFTER", "2m"},
      {"TRANSCODE_THREADS", "5"},
      {"TRANSCODE_HWACCEL", "cuda"},
      {"DROP_FOLDER_OWNER", "ann"},
      {"STORAGE_BUDGET_BYTES", "250000000000"},
      {"STORAGE_BUDGET_HARD", "1"},
      {"REGISTRATION", "role:123456789012345678"},
  };
  EXPECT_EQ(texts(spec->env), expected);
  for (const auto& [name, value] : spec->env)
    EXPECT_EQ(value.kind == EnvValue::Kind::Sensitive, name == "S3_ACCESS_KEY" || name == "S3_SECRET_KEY") << name;
}

TEST_F(EnvTest, DefaultDiscordSwitchesAndOtherProviderLeaveTheirVariablesOut) {
  put("pass-token", "tvp_abcdefghijklmnopqrst");
  with_live_keys();
  config.name = "box";
  config.storage = r2_store();
  config.storage.provider = "other";
  // A prefix made of blanks is empty after trimming, so its variable is left out rather than set
  // to an empty text.
  config.storage.key_prefix = "  ";
  config.storage.force_path_style = true;
  const auto env = served();
  EXPECT_EQ(env.count("DISCORD_UPLOAD_FORM"), 0u);  // upload_form is on by default
  EXPECT_EQ(env.count("DISCORD_ENRICH_UPLOAD"), 0u);
  EXPECT_EQ(env.count("STORAGE_PRICING"), 0u);
  EXPECT_EQ(env.count("S3_KEY_PREFIX"), 0u);
  EXPECT_EQ(env.at("S3_FORCE_PATH_STYLE"), "true");
  EXPECT_EQ(env.at("DISCORD_BOT_TOKEN"), "managed");
}

TEST_F(EnvTest, SmallerChoicesAndTheirBoundaries) {
  config.storage = local_store();
  config.storage.key_prefix = " clips/ ";
  // A limit of 0 bytes means no budget. The hard flag is then dropped as well, although it is set.
  config.cap = {0, true};
  hardware.hwaccel = "";
  auto env = served();
  EXPECT_EQ(env.at("S3_KEY_PREFIX"), "clips/");  // whatever the provider
  EXPECT_EQ(env.count("S3_ENDPOINT"), 0u);
  EXPECT_EQ(env.count("STORAGE_BUDGET_BYTES"), 0u);
  EXPECT_EQ(env.count("STORAGE_BUDGET_HARD"), 0u);
  EXPECT_EQ(env.count("TRANSCODE_HWACCEL"), 0u);
  EXPECT_EQ(env.count("SESSION_COOKIE_NAME"), 0u);
  EXPECT_EQ(env.count("DISCORD_APP_ID"), 0u);

  config.cap = {5, false};
  env = served();
  EXPECT_EQ(env.at("STORAGE_BUDGET_BYTES"), "5");
  EXPECT_EQ(env.count("STORAGE_BUDGET_HARD"), 0u);

  // Half the cores, rounded down, but at least 1: 33 gives 16, 3 gives 1, and 0 would give 0
  // without the lower bound.
  for (auto [cores, threads] : {std::pair{0, "1"}, {2, "1"}, {3, "1"}, {4, "2"}, {10, "5"}, {33, "16"}}) {
    hardware.cores = static_cast<std::uint64_t>(cores);
    EXPECT_EQ(served().at("TRANSCODE_THREADS"), threads) << cores;
  }
}

TEST_F(EnvTest, RefusalsComeInOrder) {
  config.storage = local_store("  ");
  // The stored token is what makes the name necessary. Name and folder are both blank here, and
  // the name is reported first.
  put("pass-token", "tvp_abcdefghijklmnopqrst");
  config.name = " ";
  EXPECT_EQ(serve().error(), CommandError::not_set_yet("the Pass name"));
  EXPECT_EQ(serve().error().message(), "the Pass name is not set yet");
  config.name = "box";
  EXPECT_EQ(serve().error().message(), "the folder is not set yet");
  config.storage = r2_store();
  // r2_store() alone would pass this check; only the blanked bucket name is refused, before the
  // keys, which are not stored either, are asked for.
  config.storage.bucket = " ";
  EXPECT_EQ(serve().error().message(), "the bucket is not set yet");
  // Without a token the name is not needed.
  ASSERT_TRUE(store->remove("pass-token"));
  config.name = "";
  config.storage = local_store();
  // With the token gone, a blank name no longer stands in the way.
  EXPECT_TRUE(serve());
}

TEST_F(EnvTest, MissingOrRefusedKeysNameTheEntryAndNeverTheSecret) {
  config.storage = r2_store();
  // The access key is looked up before the secret key, so with both missing only the first is
  // named.
  EXPECT_EQ(serve().error(), CommandError::text("nothing is stored under Tovlane/s3-access"));
  put("s3-access", "AKLIVE");
  EXPECT_EQ(serve().error().message(), "nothing is stored under Tovlane/s3-secret");
  // An entry that exists but is empty counts as nothing stored, with the same sentence as an
  // absent one.
  put("s3-secret", "");
  EXPECT_EQ(serve().error().message(), "nothing is stored under Tovlane/s3-secret");
  keyring_->refuse_with("the keyring is locked");
  const auto refused = serve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the credential store refused: the keyring is locked");
  // The access key was stored before the refusal, so its text is one that could have leaked into
  // the message.
  EXPECT_EQ(refused.error().message().find("AKLIVE"), std::string::npos);
  // The one-shot builders fail the same way.
  EXPECT_EQ(oneshot_env(config, paths, *store, hardware).error().message(),
            "the credential store refused: the keyring is locked");
}

TEST_F(EnvTest, PassEdgeCommand) {
  // This command cannot do without the token, unlike serve, which then simply runs without a Pass.
  EXPECT_EQ(pass_edge_command(8470, paths, *store).error().message(), "nothing is stored under Tovlane/pass-token");
  put("pass-token", "tvp_abcdefghijklmnopqrst");
  auto spec = pass_edge_command(9000, paths, *store);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->program, "/opt/tovlane/tovlane-pass-edge");
  EXPECT_EQ(spec->current_dir, ROOT);
  EXPECT_TRUE(spec->piped);
  // Order counts, since the vectors are compared element by element. The port given, 9000, appears
  // only in the --app address; the two listen addresses do not depend on it.
  const std::vector<std::string> args = {"--state", ROOT + "/state",
                                         "--cloudflared", "/opt/tovlane/cloudflared",
                                         "--app", "http://127.0.0.1:9000",
                                         "--listen-verify", "127.0.0.1:8081",
                                         "--listen-proxy", "127.0.0.1:8082",
                                         "--log", "json"};
  EXPECT_EQ(spec->args, args);
  // The token travels in the environment and is absent from the arguments compared above. The
  // exact map also shows that none of the server's variables are passed along.
  EXPECT_EQ(texts(spec->env), (Vars{{"TOVLANE_PASS_TOKEN", "tvp_abcdefghijklmnopqrst"},
                                    {"TOVLANE_PASS_WATCH_PARENT", "1"}}));
  EXPECT_EQ(spec->env.at("TOVLANE_PASS_TOKEN").kind, EnvValue::Kind::Sensitive);
  EXPECT_EQ(spec->env.at("TOVLANE_PASS_WATCH_PARENT").kind, EnvValue::Kind::Plain);
}

TEST_F(EnvTest, OneshotEnvIsTheServedOneWithoutTheListenAddress) {
  config.storage = local_store();
  auto served_env = served();
  // Removes the one permitted difference; after that the two maps must be equal.
  served_env.erase("TOVLANE_LISTEN");
  auto env = oneshot_env(config, paths, *store, hardware);
  ASSERT_TRUE(env);
  EXPECT_EQ(texts(*env), served_env);
}

TEST_F(EnvTest, ProbeNextEnvAimsAtThePickedBucketWithTheNextKeys) {
  // The live store is a folder with a prefix of its own, so anything carried over from it into the
  // probe would show.
  config.storage = local_store();
  config.storage.key_prefix = "old/";
  Storage target = r2_store();
  target.provider = "b2";
  target.endpoint = "https://s3.eu-central-003.backblazeb2.com";
  target.key_prefix = "";
  // Only the "-next" entries count for the probe, so the picked bucket is refused until they are
  // stored. The live keys are never stored in this test.
  EXPECT_EQ(probe_next_env(config, paths, *store, hardware, target).error().message(),
            "nothing is stored under Tovlane/s3-access-next");
  with_next_keys();
  auto env = probe_next_env(config, paths, *store, hardware, target);
  ASSERT_TRUE(env) << env.error().message();
  const auto vars = texts(*env);
  EXPECT_EQ(vars.at("STORAGE_BACKEND"), "s3");
  // A leftover folder path would describe the live store, while everything else here describes the
  // picked bucket.
  EXPECT_EQ(vars.count("STORAGE_DIR"), 0u);
  EXPECT_EQ(vars.count("S3_KEY_PREFIX"), 0u);  // the live prefix is not the target's
  EXPECT_EQ(vars.at("MEDIA_DELIVERY"), "redirect");
  EXPECT_EQ(vars.at("S3_ENDPOINT"), "https://s3.eu-central-003.backblazeb2.com");
  EXPECT_EQ(vars.at("S3_BUCKET"), "clips");
  // The region is read from the endpoint: "s3.eu-central-003.backblazeb2.com" gives
  // eu-central-003, the label after s3. The R2 store gets "auto" instead.
  EXPECT_EQ(vars.at("S3_REGION"), "eu-central-003");
  EXPECT_EQ(vars.at("STORAGE_PRICING"), "b2");
  EXPECT_EQ(vars.at("S3_ACCESS_KEY"), "AKNEXT");
  EXPECT_EQ(vars.at("S3_SECRET_KEY"), "SKNEXT");
  EXPECT_EQ(env->at("S3_SECRET_KEY").kind, EnvValue::Kind::Sensitive);
  EXPECT_EQ(vars.count("TOVLANE_LISTEN"), 0u);

  // For a provider without a price table the variable has to be absent; the pricing of another
  // store must not stay behind.
  target.provider = "other";
  env = probe_next_env(config, paths, *store, hardware, target);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->count("STORAGE_PRICING"), 0u);
}

// Covers three moves in turn: folder to bucket, bucket to bucket, and bucket to folder. The live
// store keeps its backend in each, because the server still reads from it while the destination is
// described beside it.
TEST_F(EnvTest, MigrateEnvPutsTheDestinationBesideTheLiveStore) {
  with_next_keys();
  Storage target = r2_store();

  // From a folder: the destination takes the S3_ variables; the live store stays "fs".
  config.storage = local_store();
  auto env = migrate_env(config, paths, *store, hardware, target);
  ASSERT_TRUE(env) << env.error().message();
  auto vars = texts(*env);
  EXPECT_EQ(vars.at("STORAGE_BACKEND"), "fs");
  EXPECT_EQ(vars.at("STORAGE_DIR"), "/Volumes/clips");
  EXPECT_EQ(vars.at("S3_ENDPOINT"), "https://acc.r2.cloudflarestorage.com");
  EXPECT_EQ(vars.at("S3_REGION"), "auto");
  EXPECT_EQ(vars.at("S3_KEY_PREFIX"), "box/");
  EXPECT_EQ(vars.at("S3_ACCESS_KEY"), "AKNEXT");
  EXPECT_EQ(vars.at("S3_SECRET_KEY"), "SKNEXT");
  // A folder leaves the S3_ names free for the destination, so the MIGRATE_S3_ set is not used in
  // this case.
  EXPECT_EQ(vars.count("MIGRATE_S3_ENDPOINT"), 0u);

  // From a bucket: its own MIGRATE_S3_ set; the live variables are untouched.
  config.storage = r2_store();
  // Live keys are needed only from here on, when the live store is itself a bucket.
  with_live_keys();
  // Another bucket and no prefix, so the target differs from the live store and a mix-up between
  // the two sets becomes visible.
  target.bucket = "new";
  target.key_prefix = "";
  env = migrate_env(config, paths, *store, hardware, target);
  ASSERT_TRUE(env) << env.error().message();
  vars = texts(*env);
  EXPECT_EQ(vars.at("S3_BUCKET"), "clips");
  EXPECT_EQ(vars.at("S3_ACCESS_KEY"), "AKLIVE");
  EXPECT_EQ(vars.at("MIGRATE_S3_BUCKET"), "new");
  EXPECT_EQ(vars.at("MIGRATE_S3_FORCE_PATH_STYLE"), "false");
  // The live prefix is "box/", the target's is empty. Leaving the variable out keeps the live
  // prefix from being taken for the destination's.
  EXPECT_EQ(vars.count("MIGRATE_S3_KEY_PREFIX"), 0u);
  EXPECT_EQ(vars.at("MIGRATE_S3_ACCESS_KEY"), "AKNEXT");
  EXPECT_EQ(vars.at("MIGRATE_S3_SECRET_KEY"), "SKNEXT");

  // To a folder: only STORAGE_DIR changes.
  env = migrate_env(config, paths, *store, hardware, local_store(" /mnt/nas "));
  ASSERT_TRUE(env);
  EXPECT_EQ(texts(*env).at("STORAGE_DIR"), "/mnt/nas");
  // The backend names the live store, not the destination, so it remains "s3" although the clips
  // go to a folder.
  EXPECT_EQ(texts(*env).at("STORAGE_BACKEND"), "s3");
  // Never into a folder the server would resolve in its own working folder.
  for (const char* dir : {"nas", " ./nas", "~/nas", ""}) {
    // Each is refused after trimming: " ./nas" is still relative, "~/nas" is not a full path in
    // this form, and "" names no folder at all.
    env = migrate_env(config, paths, *store, hardware, local_store(dir));
    ASSERT_FALSE(env) << dir;
    EXPECT_EQ(env.error().message(), R"(the folder must be a full path, one that begins with "/" or "~/")") << dir;
  }

  // Without the next keys the move has no environment.
  ASSERT_TRUE(store->remove("s3-secret-next"));
  EXPECT_EQ(migrate_env(config, paths, *store, hardware, target).error().message(),
            "nothing is stored under Tovlane/s3-secret-next");
}

// put_store_env writes into a map that may already describe another store. Overwriting would leave
// "live/" in place when the new prefix is blank, so the old entry has to be erased.
TEST(PutStoreEnv, AnEmptyKeyPrefixRemovesTheOldOne) {
  EnvMap env;
  put_env(env, "S3_KEY_PREFIX", "live/");
  put_env(env, "S3_BUCKET", "old");
  Storage target = r2_store();
  target.key_prefix = "   ";
  put_store_env(env, "S3_", target);
  EXPECT_EQ(texts(env), (Vars{{"S3_ENDPOINT", "https://acc.r2.cloudflarestorage.com"},
                              {"S3_BUCKET", "clips"},
                              {"S3_REGION", "auto"},
                              {"S3_FORCE_PATH_STYLE", "false"}}));
}

TEST(RegistrationValue, ByChoiceOnceAnAccountWasSeen) {
  Config config;
  config.registration = "open";
  // Until an account has been seen the answer is "closed" even though the choice is "open".
  EXPECT_EQ(registration_value(config), "closed");  // before the first account, whatever the choice
  config.accounts_seen = true;
  // No value means that the variable is left out. A role id must have 17 to 20 digits after
  // trimming: 17 and 20 pass, 16 and 21 do not, and a letter among 17 characters is refused as
  // well.
  const struct {
    const char* mode;
    const char* role;
    std::optional<std::string> value;
  } cases[] = {
      {"closed", "", std::nullopt},
      {"open", "", "open"},
      {"members", "", "members"},
      {"role", " 12345678901234567 ", "role:12345678901234567"},
      {"role", "12345678901234567890", "role:12345678901234567890"},
      {"role", "1234567890123456", std::nullopt},
      {"role", "123456789012345678901", std::nullopt},
      {"role", "1234567890123456x", std::nullopt},
  };
  for (const auto& c : cases) {
    config.registration = c.mode;
    config.registration_role = c.role;
    EXPECT_EQ(registration_value(config), c.value) << c.mode << " " << c.role;
  }
}

TEST(Addresses, LocalAndPublic) {
  EXPECT_EQ(local_url(8470), "http://127.0.0.1:8470");
  EXPECT_EQ(public_host("box"), "box." + std::string(PUBLIC_DOMAIN));
  EXPECT_EQ(public_url("box"), "https://box." + std::string(PUBLIC_DOMAIN));

  EXPECT_EQ(local_setup_url(8470, " r2 "), "http://127.0.0.1:8470/setup?view=steps&store=r2");
  EXPECT_EQ(local_setup_url(1, "other"), "http://127.0.0.1:1/setup?view=steps&store=other");
  // A folder needs no setup steps for a bucket, so there is no address for it. Provider names are
  // matched by case, so "R2" is unknown.
  EXPECT_EQ(local_setup_url(8470, "local"), std::nullopt);
  EXPECT_EQ(local_setup_url(8470, "R2"), std::nullopt);

  EXPECT_EQ(pass_settings_url(" box-1 "), "https://box-1." + std::string(PUBLIC_DOMAIN) + "/settings");
  // Each breaks one rule for names: too short, a hyphen at either end, hyphens in third and fourth
  // place, digits only, a capital, an underscore, and 25 characters, which is too long.
  for (const char* bad : {"", "ab", "-ab", "ab-", "ab--c", "123", "Abc", "a_b", "abcdefghijklmnopqrstuvwxy"})
    EXPECT_EQ(pass_settings_url(bad), std::nullopt) << bad;
  // Two hyphens in a row are allowed elsewhere, here in second and third place. "12a" passes
  // because one letter is enough.
  EXPECT_TRUE(pass_settings_url("a--b"));
  EXPECT_TRUE(pass_settings_url("12a"));
}

TEST(IsRealValue, EmptyAndPlaceholderValuesAreNotReal) {
  // Only a value that begins with the marker after trimming is a placeholder. "x REPLACE_ME_" has
  // it further on and therefore counts as real.
  for (const char* text : {"RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", " key ", "x REPLACE_ME_"})
    EXPECT_TRUE(is_real_value(text)) << text;
  for (const char* text : {"", " \t\n", "REPLACE_ME_", " REPLACE_ME_UPDATER_KEY ", "REPLACE_ME_x"})
    EXPECT_FALSE(is_real_value(text)) << text;
}

TEST(BuildSettings, DiscordIdentityHasItsShape) {
  for (char c : DISCORD_APP_ID) EXPECT_TRUE(c >= '0' && c <= '9');
  // Hex digits are accepted in lower case only, so a key pasted with capitals fails here.
  for (char c : DISCORD_PUBLIC_KEY) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_TRUE(is_real_value(PUBLIC_DOMAIN));
}
