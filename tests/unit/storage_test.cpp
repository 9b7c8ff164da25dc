// The live store's rules and the picked card's pieces: the folder rule, free
// space, the kept store's help, the store check's fold, picking, the folder
// probe against the stand-in server, and the verdicts on a dry run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "fakes/fake_env.hpp"
#include "storage/picked.hpp"
#include "storage/storage.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using tovlane::fakes::AppRig;
using tovlane::fakes::store_of;

namespace {

// Checks the storage rules mostly as tables of made-up program output: doctor and run build the
// result of a finished command, and the functions under test turn it into verdicts, stages and
// messages. Tests that need state use an AppRig, whose app, credentials and log are changed step
// by step, so the order of their calls matters. The last test joins the pieces: check_move_folder
// runs a real dry run against a real folder, and target_folder_verdict judges what it found.
DoctorReport doctor(std::string out, std::string err = "") {
  return parse_doctor_output(RunOutput{std::move(out), std::move(err), 0});
}

// The defaults describe a run that succeeded without a word on stderr. The verdict tests pass -1
// as the code for a run ended by a signal.
RunOutput run(std::string out, std::string err = "", int code = 0) { return {std::move(out), std::move(err), code}; }

}  // namespace

TEST(LiveStore, FolderStaysWhereItIs) {
  const std::string refused = "move to another folder: not in this server build";
  struct Case {
    Storage live;
    std::string folder;
    std::optional<std::string> answer;
  };
  // An empty answer means the folder counts as unmoved. Outer blanks and trailing slashes are
  // dropped before comparing, so "//" equals "/", but a subfolder is another folder. With a blank
  // live folder or a live bucket there is nothing to move from, and any folder passes.
  const Case cases[] = {
      {store_of("local", "", "", "/home/ann/Videos/"), "/home/ann/Videos", std::nullopt},
      {store_of("local", "", "", " /home/ann/Videos "), " /home/ann/Videos// ", std::nullopt},
      {store_of("local", "", "", "/"), "//", std::nullopt},
      // Names are case-sensitive here and "\\" is a letter of a name.
      {store_of("local", "", "", "/home/ann/Videos"), "/home/ann/videos", refused},
      {store_of("local", "", "", "/Médias/Été"), "/MÉDIAS/ÉTÉ/", refused},
      {store_of("local", "", "", "/home/ann/Videos"), "\\home\\ann\\Videos", refused},
      {store_of("local", "", "", "/home/ann/Videos"), "/home/ann/Videos\\", refused},
      {store_of("local", "", "", "/home/ann/Videos"), "/home/ann/Other", refused},
      {store_of("local", "", "", "/home/ann/Videos"), "/home/ann/Videos/sub", refused},
      {store_of("local", "", "", "   "), "/anywhere", std::nullopt},
      {store_of("r2", "https://e", "b", "/home/ann/Videos"), "/anywhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_move_refusal(c.live, c.folder), c.answer) << c.folder;

  // Both the path and the prefix lose their outer blanks, while the prefix keeps its trailing
  // slash.
  const auto s = folder_storage("  /srv/new ", " pre/ ");
  EXPECT_EQ(s, (Storage{"local", "", "", "", "pre/", false, "/srv/new"}));
}

TEST(LiveStore, FreeBytesUnderTheNearestExistingParent) {
  fakes::TempDir tmp;
  struct statvfs st{};
  ASSERT_EQ(::statvfs(tmp.path.c_str(), &st), 0);
  // f_bavail counts blocks of f_frsize bytes that an unprivileged process may use, so the product
  // is in bytes. The cast makes the multiplication 64 bits wide.
  const std::uint64_t expected = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  const auto here = free_bytes_under(tmp.path);
  const auto below = free_bytes_under(tmp.path + "/not/yet/made");
  ASSERT_TRUE(here && below);
  // Other writers share the file system: allow a little drift.
  EXPECT_NEAR(static_cast<double>(*here), static_cast<double>(expected), 64.0 * 1024 * 1024);
  // Three levels of the path are missing, so the answer has to come from tmp.path, the nearest
  // parent that exists.
  EXPECT_NEAR(static_cast<double>(*below), static_cast<double>(*here), 64.0 * 1024 * 1024);
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/not"));  // asking creates nothing

  // The length is given because a string built from the bare literal would end at the NUL and name
  // the ordinary path /tmp/a.
  EXPECT_EQ(free_bytes_under(std::string("/tmp/a\0b", 8)).error(), "the folder's path holds a NUL");
  // When a relative path runs out of parents the result is an error; the current directory is not
  // used in their place.
  EXPECT_EQ(free_bytes_under("no-such-relative-folder/below").error(), "the folder has no existing parent");
}

TEST(LiveStore, StoreCheckFold) {
  struct Case {
    Storage live;
    std::string out;
    // In order: the verdict, its detail, the line for the log, and the word for the live store,
    // which is empty when the output held no verdict.
    StoreCheckResult expected;
  };
  const Storage folder = store_of("local", "", "", "/srv/clips");
  const Storage bucket = store_of("b2", "https://e", "b");
  // A folder is judged by its "store" line and a bucket by its "bucket" line; other lines, such as
  // "config ok x", are passed over. An "ok" whose detail is not the known writable text becomes
  // FAIL for a folder. For a bucket a warning still counts as reachable, and a "bucket" line
  // without a verdict falls back to the first line of output.
  const Case cases[] = {
      {folder, "store ok STORAGE_DIR=/srv/clips writable (probe file created and removed)\n",
       {"ok", "STORAGE_DIR=/srv/clips writable (probe file created and removed)", "storage: fs writable", "writable"}},
      {folder, "store FAIL STORAGE_DIR=/srv/clips is not writable by this process\n",
       {"FAIL", "STORAGE_DIR=/srv/clips is not writable by this process", "storage: fs not writable", "not writable"}},
      {folder, "store ok something else\n", {"FAIL", "something else", "storage: fs unavailable", "unavailable"}},
      {bucket, "config ok x\nbucket FAIL s3: denied: AccessDenied\n",
       {"FAIL", "s3: denied: AccessDenied", "storage: s3 FAIL — s3: denied: AccessDenied", "denied"}},
      {bucket, "bucket warn slow\n", {"warn", "slow", "storage: s3 warn — slow", "reachable"}},
      {bucket, "panic: no config\nbucket\n",
       {"FAIL", "panic: no config", "storage: s3 FAIL — panic: no config", std::nullopt}},
      {bucket, "",
       {"FAIL", "the check produced nothing to read; the log has the whole run",
        "storage: s3 FAIL — the check produced nothing to read; the log has the whole run", std::nullopt}},
      {folder, "", {"FAIL", "the check produced nothing to read; the log has the whole run",
                    "storage: fs unavailable", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(store_check_result(c.live, doctor(c.out)), c.expected) << c.out;
}

TEST(LiveStore, RecordedCheckKeepsTheLastVerdict) {
  AppRig rig(fakes::ready_config());
  record_store_check(rig.app(), doctor("store ok STORAGE_DIR=/srv/clips writable (probe file created and removed)"));
  ASSERT_TRUE(rig.app().store_check);
  EXPECT_EQ(rig.app().store_check->verdict, "ok");
  EXPECT_EQ(rig.app().monitor.live_verdict, "writable");
  record_store_check(rig.app(), doctor(""));  // no verdict word: the last one stays
  // The recorded check is replaced by the new failure, while the monitor's word survives because
  // an empty output gives no word to put there.
  EXPECT_EQ(rig.app().store_check->verdict, "FAIL");
  EXPECT_EQ(rig.app().monitor.live_verdict, "writable");
  EXPECT_NE(rig.log_text().find("storage: fs writable\n"), std::string::npos);
}

TEST(PickedCard, KeptStoreHelpsACardOfItsProvider) {
  AppRig rig(fakes::ready_config());
  Config& config = rig.sup().config;
  Storage kept = store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "old");
  kept.region = "eu-central-003";
  kept.force_path_style = true;
  config.kept = kept;

  // This card has a provider but no endpoint, so endpoint, region and path style are taken from
  // the kept store.
  Storage card = store_of("b2");
  fill_from_kept(card, config);
  EXPECT_EQ(card.endpoint, kept.endpoint);
  EXPECT_EQ(card.region, "eu-central-003");
  EXPECT_TRUE(card.force_path_style);

  // Same provider, but the card already has its own endpoint and bucket, so nothing is filled in,
  // not even the region.
  Storage other = store_of("b2", "https://elsewhere", "new");
  fill_from_kept(other, config);
  EXPECT_EQ(other, store_of("b2", "https://elsewhere", "new"));
  Storage r2 = store_of("r2");
  fill_from_kept(r2, config);
  EXPECT_EQ(r2, store_of("r2"));

  // Both kept keys exist but only the secret of the next pair was typed, so the copy below has
  // just the access key to fill in.
  rig.store("s3-access-kept", "KEPT-A");
  rig.store("s3-secret-kept", "KEPT-S");
  rig.store("s3-secret-next", "TYPED-S");
  // The answer tells whether anything was copied. The kept store is a b2 one, so an r2 card gets
  // nothing from it, and that is not an error.
  EXPECT_EQ(reuse_kept_keys(*rig.credentials, config, "r2"), false);
  EXPECT_EQ(reuse_kept_keys(*rig.credentials, config, "b2"), true);
  EXPECT_EQ(rig.credentials->get("s3-access-next").value()->view(), "KEPT-A");
  EXPECT_EQ(rig.credentials->get("s3-secret-next").value()->view(), "TYPED-S");  // typed keys win
  EXPECT_EQ(reuse_kept_keys(*rig.credentials, config, "b2"), false);              // nothing left to copy

  config.storage = store_of("b2", "https://live", "live");  // the kept store's provider is live now
  EXPECT_EQ(reuse_kept_keys(*rig.credentials, config, "b2"), false);
  config.storage = fakes::ready_config().storage;
  // With the next pair gone there is something to copy again, so the call reaches the refused
  // write; with both keys present it would have answered false without one.
  ASSERT_TRUE(drop_next_keys(*rig.credentials));
  rig.keyring->refuse_writes_with("locked");
  EXPECT_EQ(reuse_kept_keys(*rig.credentials, config, "b2").error(), "the credential store refused: locked");
}

TEST(PickedCard, PickingAndUnpicking) {
  AppRig rig(fakes::ready_config());  // the live store is a folder
  App& app = rig.app();
  const std::string manifest = rig.paths.state + "/move.manifest";
  const std::string stop = rig.paths.state + "/move.stop";
  // Lays down what an earlier move can leave: its manifest, its stop file and a key for the next
  // store. Each step calls it again so that the clean-up, or its absence, can be seen.
  const auto leftovers = [&] {
    std::ofstream(manifest) << "k\t1\tx\n";
    std::ofstream(stop) << "stop\n";
    rig.store("s3-access-next", "NEXT-A");
  };
  const auto next_kept = [&] { return rig.credentials->len("s3-access-next").value() != 0; };

  leftovers();
  // No text means the pick was accepted. A fresh pick also clears the next store's keys and both
  // files of the earlier move.
  EXPECT_EQ(pick_card(app, "b2"), std::nullopt);
  ASSERT_TRUE(app.picked.card);
  EXPECT_EQ(*app.picked.card, store_of("b2"));
  EXPECT_FALSE(next_kept());
  EXPECT_FALSE(std::filesystem::exists(manifest) || std::filesystem::exists(stop));

  // The same card again keeps its check and its keys.
  app.picked.check = "writable";
  app.move.stage = App::MoveStage::Ready;
  leftovers();
  // Read before the second pick: picking the same card must leave the number alone, and picking
  // another one must raise it.
  const auto generation = app.picked.generation;
  EXPECT_EQ(pick_card(app, "b2"), std::nullopt);
  EXPECT_EQ(app.picked.check, "writable");
  EXPECT_TRUE(next_kept());
  EXPECT_EQ(app.picked.generation, generation);
  EXPECT_EQ(app.move.stage, App::MoveStage::Ready);

  // Another card starts afresh.
  app.picked.free = 5;
  // Everything learned about the old card goes: its check, its free space, its keys and the Ready
  // stage, none of which says anything about the new one.
  EXPECT_EQ(pick_card(app, "s3"), std::nullopt);
  EXPECT_EQ(app.picked.card->provider, "s3");
  EXPECT_EQ(app.picked.check, "");
  EXPECT_EQ(app.picked.free, std::nullopt);
  EXPECT_FALSE(next_kept());
  EXPECT_EQ(app.move.stage, App::MoveStage::None);
  EXPECT_GT(app.picked.generation, generation);

  // The live card unpicks; a finished move's "switched" stays.
  app.move.stage = App::MoveStage::Switched;
  leftovers();
  // The live store is a folder, so "local" names the live card, and picking it leaves no card
  // picked.
  EXPECT_EQ(pick_card(app, "local"), std::nullopt);
  EXPECT_FALSE(app.picked.card);
  EXPECT_FALSE(next_kept());
  EXPECT_EQ(app.move.stage, App::MoveStage::Switched);

  // Refusals change nothing.
  for (const auto stage : {App::MoveStage::Copying, App::MoveStage::Waiting, App::MoveStage::Final,
                           App::MoveStage::Dark}) {
    // The step before left no card picked, so a card found here could only come from the refused
    // call.
    app.move.stage = stage;
    EXPECT_EQ(pick_card(app, "r2"), "a move is under way");
    EXPECT_FALSE(app.picked.card);
  }
  // The stage goes back to None first, so that the refusals below come from the set-up and not
  // from a move.
  app.move.stage = App::MoveStage::None;
  app.setup.provider = "r2";
  app.setup.state = "making a key";
  EXPECT_EQ(pick_card(app, "b2"), "not now");
  // Only the state changes, not the provider: a set-up in the middle of making a key blocks a
  // pick, a finished one does not.
  app.setup.state = "ready";
  EXPECT_EQ(pick_card(app, "r2"), std::nullopt);
  EXPECT_EQ(app.setup.state, "ready");  // the set-up's own provider keeps its record
  EXPECT_EQ(pick_card(app, "b2"), std::nullopt);
  // Picking a provider other than the set-up's drops the set-up's record, both state and provider.
  EXPECT_EQ(app.setup.state, "");
  EXPECT_EQ(app.setup.provider, std::nullopt);
}

TEST(PickedCard, BucketCardFromTheForm) {
  const Storage live = store_of("local", "", "", "/srv");
  Storage prefixed = live;
  // The prefix is not part of the form: the card takes it from the live store, trimmed to
  // "tenant/".
  prefixed.key_prefix = " tenant/ ";
  CardForm form{"other", " https://minio.lan ", " clips ", "", true, {}, {}};
  EXPECT_EQ(bucket_card(form, "other", prefixed), (Storage{"other", "https://minio.lan", "clips", "", "tenant/", true, ""}));
  EXPECT_FALSE(bucket_card(form, "s3", live).force_path_style);  // honoured only for another bucket
}

// The Sensitive values a dry run's environment held.
const std::vector<Secret> DRY_RUN_KEYS = [] {
  // emplace_back builds each Secret in place, where an initializer list would have to copy its
  // elements.
  std::vector<Secret> keys;
  keys.emplace_back("LIVE-SECRET-1");
  keys.emplace_back("NEXT-SECRET-22");
  return keys;
}();

TEST(PickedCard, DryRunVerdicts) {
  using S = App::MoveStage;
  const std::string plan = "migrate: plan clips=2 objects=5 bytes=900\nmigrate: --dry-run: nothing was copied\n";
  struct Case {
    RunOutput out;
    S stage;
    std::optional<std::string> answer;
  };
  // A plan line decides alone, even beside exit code 3. Without one, an unknown flag means the
  // server has no dry run, which is a stage and not an error text. Otherwise the trimmed stderr is
  // the answer, and when that is empty the exit code is, with -1 told as a signal.
  const Case cases[] = {
      {run(plan), S::Ready, std::nullopt},
      {run(plan, "", 3), S::Ready, std::nullopt},
      {run("migrate: --dry-run: nothing was copied\n"), S::None,
       "the plan came back empty; the log has the whole run"},
      {run("", "flag provided but not defined: -dry-run\n", 2), S::Unavailable, std::nullopt},
      {run("", "migrate: opening the destination (fs): denied\n", 1), S::Copied, "the destination refused"},
      {run("", "\n  bucket gone  \n", 1), S::None, "bucket gone"},
      {run("", "", 2), S::None, "the dry run ended with exit code 2"},
      {run("", "", -1), S::None, "the dry run was ended by a signal"},
      // The keys the dry run was given never come back in its texts.
      {run("", "auth failed for LIVE-SECRET-1 (next NEXT-SECRET-22)\n", 1), S::None,
       "auth failed for (redacted) (next (redacted))"},
  };
  for (const auto& c : cases) {
    App::MoveState move;
    // Each row starts from Copied, so the expected Ready, None and Unavailable all have to be set
    // by the call.
    move.stage = S::Copied;
    EXPECT_EQ(plan_verdict(move, c.out, DRY_RUN_KEYS), c.answer) << c.out.stderr_text;
    EXPECT_EQ(move.stage, c.stage) << c.out.stderr_text;
    // Only a Ready verdict comes with figures to compare: clips=2 and bytes=900 from the plan
    // line.
    if (c.stage == S::Ready) {
      EXPECT_EQ(move.plan_clips, 2u);
      EXPECT_EQ(move.plan_bytes, 900u);
    }
  }
}

TEST(PickedCard, FolderVerdicts) {
  const std::string plan = "migrate: plan clips=2 objects=5 bytes=1000\n";
  // Builds a probe result by hand, so the verdict can be tested without a folder or a server.
  const auto probe = [](RunOutput out, std::expected<std::uint64_t, std::string> free, std::uint64_t manifest,
                        bool writable) {
    FolderProbe p;
    p.dry_run = std::move(out);
    p.free = std::move(free);
    p.manifest_bytes = manifest;
    p.writable = writable;
    return p;
  };
  // Stands for free space that could not be read, which is not the same as no space.
  const std::expected<std::uint64_t, std::string> unknown = std::unexpected(std::string("no"));
  struct Case {
    FolderProbe probe;
    FolderVerdict expected;
  };
  // The needed bytes are the plan's less those the manifest already covers: 1000 - 200 = 800, so
  // 799 free would not fit and 800 just does. A manifest of 5000 exceeds the plan and gives 0
  // instead of wrapping round. Unknown free space does not block the move, and a folder that
  // cannot be written needs 0 whatever the plan says.
  const Case cases[] = {
      {probe(run(plan), 5000, 0, true), {5000, "", "writable", 1000}},
      {probe(run(plan), 799, 200, true), {799, "", "would not fit", 800}},
      {probe(run(plan), 800, 200, true), {800, "", "writable", 800}},
      {probe(run(plan), unknown, 0, true), {std::nullopt, "", "writable", 1000}},
      {probe(run(plan), 10, 5000, true), {10, "", "writable", 0}},
      {probe(run(plan), 5000, 0, false), {5000, "", "not writable", 0}},
      {probe(run("", "flag provided but not defined: -to", 2), 5000, 0, true), {5000, "", "unavailable", 0}},
      {probe(run("", "opening the destination (fs): EACCES", 1), 5000, 0, true), {5000, "", "not writable", 0}},
      {probe(run("", "  source bucket unreachable \n", 1), 5000, 0, true),
       {5000, "source bucket unreachable", "refused", 0}},
      {probe(run("", "NEXT-SECRET-22 refused by LIVE-SECRET-1\n", 1), 5000, 0, true),
       {5000, "(redacted) refused by (redacted)", "refused", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_folder_verdict(c.probe, DRY_RUN_KEYS), c.expected) << c.probe.dry_run.stderr_text;
  }
}

// The folder probe against the stand-in server: a real folder, a real dry run.
TEST(PickedCard, FolderProbeWithTheStandInServer) {
  fake::FakeSidecars fakes;
  fakes::TempDir home;
  const AppPaths paths = AppPaths::derive(home.path, fakes.dir());
  ASSERT_TRUE(make_dirs(paths.state));
  Cached store(std::make_unique<MemoryKeyring>());
  // The live store is a bucket here, so its own key pair must be present for the environment built
  // below.
  ASSERT_TRUE(store.set("s3-access", Secret("AK")));
  ASSERT_TRUE(store.set("s3-secret", Secret("SK")));
  Config config;
  config.storage = store_of("r2", "https://acct.r2.cloudflarestorage.com", "live");
  // The three objects hold 300 + 100 + 600 = 1000 bytes in all.
  for (const auto& [key, bytes] : {std::pair{"clips/AB12/master.mp4", 300}, {"clips/AB12/thumb.jpg", 100},
                                   {"clips/Q9/master.mp4", 600}}) {
    const auto path = fakes.path("buckets/live/") + key;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'v');
  }
  // Records the 600-byte object as already copied, which leaves 400 bytes still needed.
  std::ofstream(paths.state + "/move.manifest") << "clips/Q9/master.mp4\t600\tcopied\n";

  // This folder does not exist yet; the check itself creates it, as the assertions after it show.
  const Storage card = folder_storage(home.path + "/new/clips", "");
  auto env = migrate_env(config, paths, store, HardwareInfo{}, card);
  ASSERT_TRUE(env) << env.error().message();
  auto probe = check_move_folder(card, fakes.server(), *env, paths.state);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->writable);
  EXPECT_TRUE(std::filesystem::is_directory(card.dir));
  EXPECT_FALSE(std::filesystem::exists(card.dir + "/.tovlane-probe"));
  EXPECT_TRUE(probe->free.has_value());
  EXPECT_EQ(probe->manifest_bytes, 600u);
  EXPECT_EQ(probe->dry_run.code, 0) << probe->dry_run.stderr_text;
  const auto verdict = target_folder_verdict(*probe, sensitive_values(*env));
  EXPECT_EQ(verdict.verdict, "writable");
  // 1000 bytes planned less the 600 in the manifest.
  EXPECT_EQ(verdict.needed, 400u);
  EXPECT_TRUE(std::filesystem::is_empty(card.dir));  // a dry run copies nothing

  // A link planted at the probe's name is neither followed nor cut, and the
  // folder does not count as writable; a probe file left by an earlier run
  // is replaced.
  const std::string probe_name = card.dir + "/.tovlane-probe";
  const std::string precious = home.path + "/precious";
  std::ofstream(precious) << "keep me";
  // If the probe wrote through the link, the text of the other file would be cut or replaced; its
  // content and the link itself are checked afterwards.
  std::filesystem::create_symlink(precious, probe_name);
  probe = check_move_folder(card, fakes.server(), *env, paths.state);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_FALSE(probe->writable);
  EXPECT_EQ(tovlane::fakes::read_file(precious), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(probe_name));
  // Removes the link and not the file it points to, which frees the name for the next kind of
  // obstacle.
  std::filesystem::remove(probe_name);
  // Nor is anything else that is not a regular file: a FIFO (which an open
  // for writing would wait on for ever) or a folder is left where it is.
  for (const bool fifo : {true, false}) {
    if (fifo) {
      ASSERT_EQ(::mkfifo(probe_name.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(probe_name);
    }
    // Runs on a thread of its own, so that a check stuck on opening the FIFO shows up as a timeout
    // instead of stopping the whole test program.
    auto checked = std::async(std::launch::async, [&] { return check_move_folder(card, fakes.server(), *env, paths.state); });
    UniqueFd reader;
    if (checked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the check hung on the " << (fifo ? "FIFO" : "folder");
      // A non-blocking open of the read end returns at once and releases a writer waiting on the
      // FIFO. The descriptor stays open until the end of the pass, past the get() below, which
      // would otherwise wait for ever.
      reader.reset(::open(probe_name.c_str(), O_RDONLY | O_NONBLOCK));  // lets a blocked writer go on
    }
    probe = checked.get();
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_FALSE(probe->writable) << fifo;
    EXPECT_EQ(target_folder_verdict(*probe, sensitive_values(*env)).verdict, "not writable") << fifo;
    // The obstacle must still be of its own kind: the check may neither delete it nor put a
    // regular file in its place.
    EXPECT_TRUE(fifo ? std::filesystem::is_fifo(probe_name) : std::filesystem::is_directory(probe_name)) << fifo;
    std::filesystem::remove(probe_name);
  }
  std::ofstream(probe_name) << "left over";
  probe = check_move_folder(card, fakes.server(), *env, paths.state);
  ASSERT_TRUE(probe) << probe.error();
  // Unlike the link, the FIFO and the folder, an ordinary file at that name does not count against
  // the folder; it is gone once the check is over.
  EXPECT_TRUE(probe->writable);
  EXPECT_FALSE(std::filesystem::exists(probe_name));

  // A dry run that never ends is ended at the limit.
  fakes.set_scenario({{"migrate", {{"hang", "before_plan"}}}});
  // The limit is given in milliseconds and reported in seconds, so 300 becomes 0.3. The call ends
  // in an error with no probe at all, so there is nothing to judge, whereas a dry run that fails
  // by itself still yields a verdict.
  probe = check_move_folder(card, fakes.server(), *env, paths.state, RunLimit{std::chrono::milliseconds(300)});
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "tovlane-server did not finish within 0.3 seconds");
}
