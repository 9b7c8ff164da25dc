// The live store and the picked card through the command dispatcher, with
// the stand-in server beside the executable acting on real folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_env.hpp"
#include "interface/ui.hpp"
#include "support/command_rig.hpp"
#include "support/eventually.hpp"

using namespace tovlane;
using fakes::AppRig;
using fakes::CommandRig;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The exact sentence a plain-http endpoint must be refused with. The tests compare the whole
// answer, so rewording the application's message means changing it here too.
constexpr std::string_view PLAIN_HTTP =
    "A plain-http bucket cannot serve a Pass name: the player would be blocked as mixed content. Use the bucket's "
    "https address.";
// One value no other fixture contains, used for the access key and the secret key alike, so a
// single search of a text finds a leak of either.
const std::string SECRET = "Sk-7f3b9c2e41d8a6_never-shown";

// Only the end of the line is anchored: something may stand before the text, but nothing may
// follow it. For example "storage: saved" does not match a line reading "storage: saved (a
// folder)", because a space comes where the newline is expected.
bool has_line(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// A bucket configuration carries no keys. They live in the credential store, so a test that needs
// them must put them there itself or use StandInRig, which does.
Config live_bucket() {
  Config c;
  c.storage.provider = "r2";
  c.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  c.storage.bucket = "live";
  return c;
}

// The folder is neither made nor checked here, so a test may name one that does not exist, or pass
// an empty string for a folder store not set up yet.
Config live_folder(const std::string& dir) {
  Config c;
  c.storage.provider = "local";
  c.storage.dir = dir;
  return c;
}

// A rig whose executable folder holds the stand-in server.
struct StandInRig {
  // The live pair is stored for folder configurations too. A test can therefore tell the live
  // keys, LIVE-A and LIVE-S, from those typed on a card.
  explicit StandInRig(Config config) : r(AppRig::with(std::move(config))), server(r.rig.paths.exe_dir) {
    r.rig.store("s3-access", "LIVE-A");
    r.rig.store("s3-secret", "LIVE-S");
  }
  // A bucket of the stand-in, with objects of the given sizes.
  void bucket(const std::string& name, std::vector<std::pair<std::string, int>> objects = {}) {
    // The root is made even for an empty list, so a call with a name alone yields a bucket that
    // exists and holds nothing.
    objects_in(server.path("buckets/" + name), objects);
  }
  // Turns each key into a file below root, its slashes becoming folders. The content is filler:
  // the length is what counts, since the plans are checked against the sum of these sizes.
  static void objects_in(const std::string& root, const std::vector<std::pair<std::string, int>>& objects) {
    fs::create_directories(root);
    for (const auto& [key, bytes] : objects) {
      // An output stream makes the file but not its folders, so a key such as
      // "clips/AB12/master.mp4" needs its parent made first or nothing would be written.
      fs::create_directories(fs::path(root + "/" + key).parent_path());
      std::ofstream(root + "/" + key) << std::string(static_cast<std::size_t>(bytes), 'v');
    }
  }
  // Two layers are opened here: the optional is empty when no answer came, and the inner value is
  // false when the command refused. A failure is recorded without ending the test, because gtest's
  // ASSERT macros cannot be used in a function that returns a value; the caller then gets null
  // json.
  json ok(const std::optional<Answer>& answer) {
    EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    return answer && *answer ? json::parse((**answer).dump()) : json();
  }
  // Gives the runs of the server in order, shortened for comparison with a plain list. It also
  // tests them, so calling it can fail a test by itself.
  std::vector<std::string> admin_calls() {
    std::vector<std::string> out;
    for (const auto& call : server.calls()) {
      // A non-null check recorded with a call counts as a failure, and the whole call is printed
      // to show which one it was.
      EXPECT_EQ(call["check"], nullptr) << call.dump();
      // The text from " --manifest" onward is cut off, so expected lists need not spell it out. A
      // call without that flag stays whole, because find then gives npos and substr takes
      // everything.
      out.push_back(call["key"].get<std::string>().substr(0, call["key"].get<std::string>().find(" --manifest")));
    }
    return out;
  }

  // The order of these two members matters: the server is built from the rig's executable folder,
  // so the rig must come first. Destruction runs the other way, and the server goes while the rig
  // is still there.
  CommandRig r;
  fake::FakeSidecars server;
};

// Every credential entry's value (empty when none), to compare before and after.
std::vector<std::string> credential_values(CredentialStore& store) {
  std::vector<std::string> out;
  // The fixed order of the entries makes two results comparable position by position, so one
  // vector comparison shows a change in any of them.
  for (const auto entry : CREDENTIAL_ENTRIES) {
    auto value = store.get(entry);
    // A failed read and a missing entry both become an empty string. The text is copied out
    // because the view refers to a value that ends with this turn of the loop.
    out.push_back(value && *value ? std::string((*value)->view()) : "");
  }
  return out;
}

// Fills in all nine fields of the form, in the order the positional array form uses as well.
// Region, prefix and path style are fixed, so a test of malformed forms has to write its json by
// hand.
json storage_form(std::string provider, std::string endpoint, std::string bucket, std::string dir = "",
                  std::string access = "", std::string secret = "") {
  return {{"provider", provider}, {"endpoint", endpoint}, {"bucket", bucket}, {"region", ""},
          {"key_prefix", ""},     {"force_path_style", false}, {"dir", dir}, {"access_key", access},
          {"secret_key", secret}};
}

}  // namespace

TEST(SaveStorage, RefusedFormsChangeNothing) {
  CommandRig r(AppRig::with(live_folder("/Volumes/Clips")));
  // Writes the configuration to disk first, so the byte comparison below has a real file to
  // compare with.
  ASSERT_TRUE(r.rig.app().save_config(r.rig.app().config()));
  // A key already stored makes an overwrite visible as well as an addition: NEW-A in place of
  // OLD-A would change the list of values.
  r.rig.store("s3-access", "OLD-A");
  const std::string config_before = fakes::read_file(r.rig.paths.config_file);
  const auto keys_before = credential_values(*r.rig.credentials);

  struct Case {
    json args;
    std::string error;
  };
  // Forms of the wrong shape are refused with this prefix and the reason; forms that are well
  // shaped but hold an unusable value get a bare sentence instead.
  const std::string bad = "invalid args `form` for command `save_storage`: ";
  const Case cases[] = {
      {{{"form", storage_form("local", "", "", "   ")}}, "not set"},
      {{{"form", storage_form("local", "", "", "/Volumes/Other")}}, "move to another folder: not in this server build"},
      // Another folder here, however alike it looks.
      {{{"form", storage_form("local", "", "", "/volumes/clips")}}, "move to another folder: not in this server build"},
      {{{"form", storage_form("local", "", "", "/Volumes\\Clips")}}, "move to another folder: not in this server build"},
      {{{"form", storage_form("other", " HTTP://minio.lan", "b", "", "NEW-A", "NEW-S")}}, std::string(PLAIN_HTTP)},
      // Shaped as a card's Check is, before anything is stored.
      {{{"form", storage_form("s3", "s3.amazonaws.com", "clips", "", "NEW-A", "NEW-S")}},
       "that is not an https address: the endpoint begins https:// and names the host"},
      {{{"form", storage_form("s3", "https://s3.amazonaws.com", "My_Clips", "", "NEW-A", "NEW-S")}},
       "that is not a bucket name at Amazon S3: 3 to 63 lower-case letters, digits, . or -, beginning and ending "
       "with a letter or digit"},
      {{{"form", {{"provider", "r2"}, {"endpoint", "e"}}}}, bad + "missing field `bucket`"},
      {{{"form", json::array({"r2", "e"})}}, bad + "invalid length 2, expected struct StorageForm with 9 elements"},
      {{{"form", json::array({"r2", "e", "b", "", "", "yes"})}}, bad + "invalid type: string, expected a boolean"},
      {{{"form", {{"provider", true}, {"endpoint", "e"}, {"bucket", "b"}}}},
       bad + "invalid type: boolean `true`, expected a string"},
      {{{"form", "r2"}}, bad + "invalid type: string, expected struct StorageForm"},
  };
  for (const auto& c : cases) {
    const auto answer = r.run("save_storage", c.args);
    ASSERT_TRUE(answer) << c.error;
    // Stops at once if the form was accepted, because reading error() from an answer that holds a
    // value is not allowed.
    ASSERT_FALSE(*answer) << c.error;
    EXPECT_EQ(answer->error(), c.error);
    // File and keys are compared after each case, so a change is reported against the form that
    // caused it and not at the end of the table.
    EXPECT_EQ(fakes::read_file(r.rig.paths.config_file), config_before) << c.error;
    EXPECT_EQ(credential_values(*r.rig.credentials), keys_before) << c.error;
  }

  // A store that refuses the key: the configuration stays as it was.
  r.rig.keyring->refuse_writes_with("locked");
  // This form passes the checks of its values, so the refusal can come only from the keyring. It
  // must leave the new bucket out of the file too: a configuration saved without its key would
  // name a store the app has no key for.
  const auto answer = r.run("save_storage", {{"form", storage_form("b2", "https://e", "clips", "", "NEW-A")}});
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "the credential store refused: locked");
  EXPECT_EQ(fakes::read_file(r.rig.paths.config_file), config_before);
  EXPECT_EQ(credential_values(*r.rig.credentials), keys_before);

  // Refused in the owner's words: the store's own go to the log alone.
  r.rig.keyring->refuse_writes_with("the keyring has no default collection", "No such object at /collection/login");
  const auto owned = r.run("save_storage", {{"form", storage_form("b2", "https://e", "clips", "", "NEW-A")}});
  ASSERT_TRUE(owned && !*owned);
  EXPECT_EQ(owned->error(), "the credential store refused: the keyring has no default collection");
  // The second argument given to the keyring above is the store's own wording. It must be found in
  // the log, while the answer carries the first argument alone.
  EXPECT_TRUE(has_line(r.rig.log_text(), "credentials: the credential store refused: No such object at /collection/login"));
}

// A folder typed as a relative path would be checked and made in whichever
// folder the app was started from, while the server resolves it in the
// app's own: it is refused before anything is saved, picked or made.
TEST(FolderStores, ARelativeFolderIsRefusedAndNothingIsSavedPickedOrMade) {
  StandInRig s(live_bucket());
  ASSERT_TRUE(s.r.rig.app().save_config(s.r.rig.app().config()));
  const std::string config_before = fakes::read_file(s.r.rig.paths.config_file);
  fakes::TempDir started_in;
  // Moves the whole process into a folder and back again. The destructor also runs when an ASSERT
  // leaves the test early, so later tests keep their working folder. It is declared after the
  // temporary folder and so destroyed before it, which means the process has left that folder by
  // the time it is removed.
  struct InFolder {
    explicit InFolder(const std::string& dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(before); }
    // Member initialisers run before the constructor's body, so this holds the folder the process
    // was in before the move.
    fs::path before = fs::current_path();
  } in_folder(started_in.path);
  const std::string refusal = R"(the folder must be a full path, one that begins with "/" or "~/")";
  // "~" forms arrive here only when the page could not expand them.
  for (const std::string typed : {"abc", "-3", "./x", " x/y ", "~", "~/clips", "../up"}) {
    auto answer = s.r.run("save_storage", {{"form", storage_form("local", "", "", typed)}});
    ASSERT_TRUE(answer && !*answer) << typed;
    EXPECT_EQ(answer->error(), refusal) << typed;
    EXPECT_EQ(fakes::read_file(s.r.rig.paths.config_file), config_before) << typed;

    answer = s.r.run("check_picked", {{"form", {{"provider", "local"}, {"folder", typed}}}});
    ASSERT_TRUE(answer && !*answer) << typed;
    EXPECT_EQ(answer->error(), refusal) << typed;
    // A refused check must not leave the card picked either, or a later command could act on the
    // relative folder.
    EXPECT_FALSE(s.r.rig.app().picked.card.has_value()) << typed;
  }
  EXPECT_TRUE(fs::is_empty(started_in.path)) << "a folder was made where the app was started";
  EXPECT_TRUE(s.server.calls().empty()) << "the server was run on a relative folder";
  // No line with this prefix may appear at all, not even the "storage: checking a folder" that
  // begins an accepted check, so the refusal has to come before that.
  EXPECT_EQ(s.r.rig.log_text().find("storage: "), std::string::npos) << s.r.rig.log_text();
}

TEST(SaveStorage, SavesABucketAndRestartsOnNewKeys) {
  CommandRig r(AppRig::with(live_bucket()));
  r.rig.store("s3-access", "OLD-A");
  r.rig.store("s3-secret", "OLD-S");

  // Blank keys keep the stored ones: saved, no restart.
  auto answer = r.run("save_storage", {{"form", storage_form(" b2 ", " https://s3.eu-central-003.backblazeb2.com ",
                                                             " clips ")}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  const auto saved = load_config_file(r.rig.paths.config_file);
  ASSERT_TRUE(saved);
  // Compares the whole record as read back from disk: the blanks around the provider, endpoint and
  // bucket are gone, and the fields the form left empty stay empty.
  EXPECT_EQ(saved->storage,
            (Storage{"b2", "https://s3.eu-central-003.backblazeb2.com", "clips", "", "", false, ""}));
  EXPECT_EQ(r.rig.credentials->get("s3-access").value()->view(), "OLD-A");
  // The store itself has changed here and still no restart is asked for; in this command it is a
  // new key that asks for one, as the next save shows.
  EXPECT_FALSE(r.rig.sup().restart_after_stop);
  EXPECT_TRUE(has_line(r.rig.log_text(), "storage: saved"));

  // A new secret only: stored trimmed, and the ready app restarts on it.
  answer = r.run("save_storage", {{"form", storage_form("gcs", "https://e", "clips", "", "", "  NEW-S  ")}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  EXPECT_EQ(r.rig.app().config().storage.provider, "r2");  // a word naming no provider
  EXPECT_EQ(r.rig.credentials->get("s3-secret").value()->view(), "NEW-S");
  // The access key was blank in this form, so the two keys are handled separately: one is replaced
  // and the other kept.
  EXPECT_EQ(r.rig.credentials->get("s3-access").value()->view(), "OLD-A");
  EXPECT_TRUE(r.rig.sup().restart_after_stop);
  EXPECT_TRUE(has_line(r.rig.log_text(), "supervisor: restarting on the new keys"));

  // New keys for a store the app cannot run on yet (no bucket named): stored, no restart.
  r.rig.sup().restart_after_stop = false;
  // The bucket is a single blank, which trims to nothing. That leaves the app not ready, so the
  // two new keys are stored without a restart.
  answer = r.run("save_storage", {{"form", storage_form("r2", "https://e", " ", "", "A2", "S2")}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  EXPECT_FALSE(r.rig.app().ready());
  EXPECT_EQ(r.rig.credentials->get("s3-secret").value()->view(), "S2");
  EXPECT_FALSE(r.rig.sup().restart_after_stop);
  const std::string log = r.rig.log_text();
  // The log is never cleared, so the line from the second save is still in it. The first and last
  // positions being equal means it occurs just once, and the third save added no other.
  EXPECT_EQ(log.find("supervisor: restarting on the new keys"), log.rfind("supervisor: restarting on the new keys"));
}

TEST(SaveStorage, SavesAFolderKeepingThePrefixAndTheKeys) {
  Config c = live_folder("/Volumes/Clips/");
  // The form always sends an empty prefix, so the prefix expected below can come only from the
  // configuration already live, trimmed on the way.
  c.storage.key_prefix = " tenant/ ";
  CommandRig r(AppRig::with(c));
  r.rig.store("s3-access", "OLD-A");
  // The live folder ends in a slash and the typed one has blanks around it, yet they count as the
  // same folder, so this is not refused as a move. The endpoint, bucket and access key sent along
  // are dropped because the provider is a folder.
  const auto answer =
      r.run("save_storage", {{"form", storage_form("local", "https://e", "b", " /Volumes/Clips ", "NEW-A")}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  EXPECT_EQ(r.rig.app().config().storage, (Storage{"local", "", "", "", "tenant/", false, "/Volumes/Clips"}));
  EXPECT_EQ(r.rig.credentials->get("s3-access").value()->view(), "OLD-A");
  EXPECT_TRUE(has_line(r.rig.log_text(), "storage: saved (a folder)"));
  EXPECT_FALSE(r.rig.sup().restart_after_stop);
}

// The owner's keys reach the credential store and the child, and nothing else.
TEST(StoreSecrets, NeverInTheConfigTheLogTheViewOrAnError) {
  StandInRig s(live_folder(""));
  s.bucket("dest");
  fakes::TempDir clips;
  // The rig starts with no folder named, so the first one can be saved without counting as a move
  // to another folder.
  ASSERT_TRUE(s.ok(s.r.run("save_storage", {{"form", storage_form("local", "", "", clips.path)}})).is_object());
  // Both refused commands carry the keys and fail on the plain-http endpoint. Their sentences are
  // gathered in one string and searched together with the other texts.
  auto answer = s.r.run("save_storage", {{"form", storage_form("other", "http://minio.lan", "b", "", SECRET, SECRET)}});
  ASSERT_TRUE(answer && !*answer);
  std::string errors = answer->error();
  answer = s.r.run("check_picked", {{"form", {{"provider", "other"}, {"endpoint", "http://minio.lan"},
                                              {"bucket", "dest"}, {"access_key", SECRET}, {"secret_key", SECRET}}}});
  ASSERT_TRUE(answer && !*answer);
  errors += answer->error();
  const auto view = s.ok(s.r.run("check_picked", {{"form", {{"provider", "other"}, {"endpoint", "https://minio.lan"},
                                                            {"bucket", "dest"}, {"access_key", SECRET},
                                                            {"secret_key", SECRET}}}}));
  EXPECT_EQ(view["storage"]["picked"]["check"], "writable");
  // The keys of a picked card are stored under names ending in "-next", which leaves the live pair
  // in place while the card is still being considered.
  EXPECT_EQ(s.r.rig.credentials->get("s3-secret-next").value()->view(), SECRET);

  for (const auto& [where, text] : {std::pair{"config.json", fakes::read_file(s.r.rig.paths.config_file)},
                                    {"the log", s.r.rig.log_text()},
                                    {"the view", view.dump()},
                                    {"an error", errors}}) {
    EXPECT_EQ(text.find(SECRET), std::string::npos) << where;
  }
  // The child was handed the keys (where they belong) through its environment only.
  const auto calls = s.server.calls();
  ASSERT_FALSE(calls.empty());
  // With a folder live, the picked bucket's pair is handed over under the plain S3_ names. When
  // the live store is a bucket as well, those names carry the live pair and the picked one goes
  // under MIGRATE_S3_ names.
  EXPECT_EQ(calls.back()["env"]["S3_SECRET_KEY"], SECRET);
  EXPECT_EQ(calls.back()["argv"].dump().find(SECRET), std::string::npos);
}

TEST(CheckStorage, RecordsTheDoctorsWordForTheLiveStore) {
  fakes::TempDir clips;
  StandInRig folder(live_folder(clips.path));
  auto view = folder.ok(folder.r.run("check_storage"));
  EXPECT_TRUE(folder.r.rig.sup().restart_after_stop);  // the server restarts on the saved store
  // Two fields report the same run in different words: "check" holds ok or FAIL, while "live"
  // holds the finer verdict, here writable.
  EXPECT_EQ(view["storage"]["check"]["verdict"], "ok");
  EXPECT_EQ(view["storage"]["live"]["verdict"], "writable");
  EXPECT_TRUE(has_line(folder.r.rig.log_text(), "storage: fs writable"));

  StandInRig bucket(live_bucket());
  // Scenarios are keyed by bucket name, and this one is "live" because live_bucket() names its
  // bucket so.
  bucket.server.set_scenario({{"stores", {{"live", {{"doctor", "denied"}}}}}});
  view = bucket.ok(bucket.r.run("check_storage"));
  EXPECT_EQ(view["storage"]["check"]["verdict"], "FAIL");
  EXPECT_EQ(view["storage"]["check"]["message"], "s3: denied: the store said denied");
  EXPECT_TRUE(has_line(bucket.r.rig.log_text(), "storage: s3 FAIL — s3: denied: the store said denied"));

  // While an update installs the server is left alone.
  bucket.r.rig.sup().restart_after_stop = false;
  bucket.r.rig.sup().updating = true;
  (void)bucket.ok(bucket.r.run("check_storage"));
  EXPECT_FALSE(bucket.r.rig.sup().restart_after_stop);

  // Without the keys the environment cannot be built, and nothing runs.
  ASSERT_TRUE(forget_secret(*bucket.r.rig.credentials, "s3-secret"));
  // Earlier checks have left their calls on record. Without clearing them the final check for no
  // calls would fail on those.
  bucket.server.clear_calls();
  const auto answer = bucket.r.run("check_storage");
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "nothing is stored under Tovlane/s3-secret");
  EXPECT_TRUE(bucket.server.calls().empty());
}

// A bucket live; a folder card picked, probed and planned.
TEST(PickedCheck, FolderCardAgainstALiveBucket) {
  StandInRig s(live_bucket());
  // Three objects but two clips, since AB12 has both a video and a thumbnail. The sizes give 3000
  // + 500 + 1500 = 5000 bytes, the figure expected as needed below.
  s.bucket("live", {{"clips/AB12/master.mp4", 3000}, {"clips/AB12/thumb.jpg", 500}, {"clips/Q9/master.mp4", 1500}});
  fakes::TempDir target;
  // The folder does not exist yet and has a blank inside its name. The form adds blanks around it,
  // so the test shows the ends trimmed, the inner blank kept and the folder made.
  const std::string folder = target.path + "/new clips";

  const auto view = s.ok(s.r.run("check_picked", {{"form", {{"provider", "local"}, {"folder", " " + folder + " "}}}}));
  const auto& picked = view["storage"]["picked"];
  EXPECT_EQ(picked["provider"], "local");
  EXPECT_EQ(picked["folder"], folder);
  EXPECT_EQ(picked["check"], "writable");
  EXPECT_NE(picked["free"], "");
  EXPECT_EQ(picked["needed"], gb_text(5000));
  EXPECT_EQ(view["storage"]["move"]["stage"], "ready");
  EXPECT_EQ(view["storage"]["move"]["plan_clips"], 2);
  EXPECT_TRUE(fs::is_directory(folder));
  // Writability is tried out with a probe file, which must be gone afterwards: the folder has to
  // be left as empty as it was made.
  EXPECT_FALSE(fs::exists(folder + "/.tovlane-probe"));
  EXPECT_TRUE(fs::is_empty(folder));
  // A folder card is not put to the doctor; the server runs once, for the dry run that makes the
  // plan.
  EXPECT_EQ(s.admin_calls(), (std::vector<std::string>{"admin storage migrate --to fs"}));
  const auto log = s.r.rig.log_text();
  EXPECT_TRUE(has_line(log, "storage: checking a folder"));
  EXPECT_TRUE(has_line(log, "storage: the folder is writable"));

  // The live store a folder: no folder card.
  StandInRig f(live_folder(target.path));
  // No folder is given at all, and the answer is still "on now": that a folder is already live is
  // decided before the missing field matters.
  const auto refused = f.r.run("check_picked", {{"form", {{"provider", "local"}}}});
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "on now");
}

// A folder live; bucket cards checked by the doctor and, when writable, planned.
TEST(PickedCheck, BucketCardsAgainstALiveFolder) {
  fakes::TempDir clips;
  StandInRig s(live_folder(clips.path));
  StandInRig::objects_in(clips.path, {{"clips/AB12/master.mp4", 4000}});
  s.bucket("dest");
  json form = {{"provider", "b2"},       {"endpoint", "https://s3.eu-central-003.backblazeb2.com"},
               {"bucket", " dest "},     {"access_key", " NEXT-A "},
               {"secret_key", "NEXT-S"}};
  auto view = s.ok(s.r.run("check_picked", {{"form", form}}));
  EXPECT_EQ(view["storage"]["picked"]["bucket"], "dest");
  EXPECT_EQ(view["storage"]["picked"]["check"], "writable");
  EXPECT_EQ(view["storage"]["picked"]["keys_set"], true);
  EXPECT_EQ(view["storage"]["move"]["stage"], "ready");
  EXPECT_EQ(view["storage"]["move"]["plan_size"], gb_text(4000));
  EXPECT_EQ(s.r.rig.credentials->get("s3-access-next").value()->view(), "NEXT-A");
  // The order matters as well as the content: the doctor has to find the bucket writable before
  // the dry run is made.
  EXPECT_EQ(s.admin_calls(), (std::vector<std::string>{"admin doctor", "admin storage migrate --to s3"}));
  // Planning copies nothing, so the destination is still empty although one clip is ready to move.
  EXPECT_TRUE(fs::is_empty(s.server.path("buckets/dest")));
  auto log = s.r.rig.log_text();
  EXPECT_TRUE(has_line(log, "storage: checking Backblaze B2"));
  EXPECT_TRUE(has_line(log, "storage: Backblaze B2 is writable"));

  // Junk among the dry run's lines does not disturb the plan.
  s.server.set_scenario({{"migrate", {{"malformed", true}}}});
  view = s.ok(s.r.run("check_picked", {{"form", form}}));
  EXPECT_EQ(view["storage"]["move"]["stage"], "ready");
  EXPECT_EQ(view["storage"]["move"]["plan_clips"], 1);
  EXPECT_EQ(view["storage"]["move"]["plan_size"], gb_text(4000));

  // The doctor says "denied": the verdict stands, nothing is planned.
  s.server.clear_calls();
  // With dest denied, the ready plan of the previous check must not survive: the stage goes back
  // to "none" and the doctor is the only run recorded.
  s.server.set_scenario({{"stores", {{"dest", {{"doctor", "denied"}}}}}});
  view = s.ok(s.r.run("check_picked", {{"form", form}}));
  EXPECT_EQ(view["storage"]["picked"]["check"], "denied");
  EXPECT_EQ(view["storage"]["move"]["stage"], "none");
  EXPECT_EQ(s.admin_calls(), (std::vector<std::string>{"admin doctor"}));
  EXPECT_TRUE(has_line(s.r.rig.log_text(), "storage: Backblaze B2 is denied"));

  // A doctor with no bucket line: unavailable, nothing planned either.
  s.server.clear_calls();
  s.server.set_scenario({{"stores", {{"dest", {{"doctor", "nothing"}}}}}});
  view = s.ok(s.r.run("check_picked", {{"form", form}}));
  EXPECT_EQ(view["storage"]["picked"]["check"], "unavailable");
  EXPECT_EQ(s.admin_calls(), (std::vector<std::string>{"admin doctor"}));
  // The page sends the owner to the log for the whole run: it is there.
  EXPECT_NE(s.r.rig.log_text().find("storage: the check said: config ok DATA_DIR="), std::string::npos);
  // Every line the run printed, its secrets taken out.
  s.server.set_scenario(
      {{"stores", {{"dest", {{"doctor", json::array({"bucket warn s3://dest answered slowly", "key NEXT-S odd"})}}}}}});
  // Neither line gives a verdict the app can use, so the card becomes unavailable. The second line
  // quotes the secret typed on the card, to show that the doctor's output is redacted before it is
  // logged.
  view = s.ok(s.r.run("check_picked", {{"form", form}}));
  EXPECT_EQ(view["storage"]["picked"]["check"], "unavailable");
  const auto run_log = s.r.rig.log_text();
  EXPECT_TRUE(has_line(run_log, "storage: the check said: bucket warn s3://dest answered slowly"));
  EXPECT_TRUE(has_line(run_log, "storage: the check said: key (redacted) odd")) << run_log;
  EXPECT_EQ(run_log.find("NEXT-S"), std::string::npos);

  // A server build without the move: the plan says unavailable; one that fails says why.
  s.server.set_scenario({{"migrate", {{"refuse", "flag provided but not defined: -stop-file"}, {"exit_code", 2}}}});
  // The dry run is reached only once the doctor finds dest writable, so the scenario set here must
  // replace the odd doctor lines of the one before. An unknown flag still gives a normal answer,
  // with the move marked unavailable.
  view = s.ok(s.r.run("check_picked", {{"form", form}}));
  EXPECT_EQ(view["storage"]["move"]["stage"], "unavailable");
  s.server.set_scenario({{"migrate", {{"refuse", "migrate: listing the source: EIO"}}}});
  const auto answer = s.r.run("check_picked", {{"form", form}});
  // Any other failure of the dry run for a bucket card refuses the whole command, with the
  // server's own sentence as the error.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "migrate: listing the source: EIO");
}

// A dry run that fails quoting the keys it was given (the live pair, and the
// picked bucket's "-next" pair): the owner sees its sentence with each of them
// redacted, and none reaches the log.
TEST(PickedCheck, AFailedDryRunShowsNoKeyItWasGiven) {
  StandInRig s(live_bucket());
  s.bucket("live");
  s.bucket("dest");
  // The names in braces are filled in from the environment the server was started with, so its
  // error quotes whatever keys it was really handed.
  s.server.set_scenario({{"migrate",
                          {{"refuse", "migrate: no luck with ${S3_ACCESS_KEY}:${S3_SECRET_KEY} and "
                                      "${MIGRATE_S3_ACCESS_KEY}:${MIGRATE_S3_SECRET_KEY}"}}}});
  const json bucket_card = {{"provider", "b2"},          {"endpoint", "https://s3.eu-central-003.backblazeb2.com"},
                            {"bucket", "dest"},          {"access_key", "NEXT-ACCESS-9f2"},
                            {"secret_key", "NEXT-SECRET-4c7"}};
  const auto refused = s.r.run("check_picked", {{"form", bucket_card}});
  ASSERT_TRUE(refused && !*refused);
  // Four redactions for four keys: the live pair and the picked pair were both in the environment.
  EXPECT_EQ(refused->error(), "migrate: no luck with (redacted):(redacted) and (redacted):(redacted)");

  fakes::TempDir folder;
  const auto view = s.ok(s.r.run("check_picked", {{"form", {{"provider", "local"}, {"folder", folder.path}}}}));
  // The same failure is reported differently for a folder card: the command answers, and the card
  // shows "refused" with the sentence beside it.
  EXPECT_EQ(view["storage"]["picked"]["check"], "refused");
  // A folder has no keys, so the two MIGRATE_S3_ names expand to nothing and only the colon
  // between them is left. The card picked earlier must not have left its pair in the environment.
  EXPECT_EQ(view["storage"]["picked"]["said"], "migrate: no luck with (redacted):(redacted) and :");

  const std::string log = s.r.rig.log_text();
  for (const std::string key : {"LIVE-A", "LIVE-S", "NEXT-ACCESS-9f2", "NEXT-SECRET-4c7"}) {
    EXPECT_EQ(log.find(key), std::string::npos) << key;
    EXPECT_EQ(view.dump().find(key), std::string::npos) << key;
  }
  EXPECT_TRUE(has_line(log, "storage: the folder is refused"));
}

TEST(PickedCheck, ALateAnswerForAnEarlierCardChangesNothing) {
  fakes::TempDir clips;
  StandInRig s(live_folder(clips.path));
  s.bucket("slow");
  // The doctor is held for a second and a half, long enough for another card to be picked while it
  // is still running.
  s.server.set_scenario({{"stores", {{"slow", {{"doctor_ms", 1500}}}}}});
  // call() returns at once and the answer is fetched later, whereas run() waits for it. That
  // leaves the test free to act in between.
  auto late = s.r.call("main", "check_picked",
                       {{"form", {{"provider", "r2"}, {"endpoint", "https://acct.r2.cloudflarestorage.com"},
                                  {"bucket", "slow"}, {"access_key", "A"}, {"secret_key", "S"}}}});
  ASSERT_TRUE(late.handled);
  // Once the doctor runs, the owner picks another card.
  for (int i = 0; i < 6000 && s.server.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(s.server.calls().empty());
  const auto picked = s.ok(s.r.run("pick_store", {{"provider", "b2"}}));
  EXPECT_EQ(picked["storage"]["picked"]["provider"], "b2");

  ASSERT_TRUE(late.answered_within(std::chrono::seconds(60)));
  const auto answer = late.reply.get();
  ASSERT_TRUE(answer) << answer.error();
  const auto view = json::parse(answer->dump());
  // The late answer describes the state as it is now, with the second card picked and unchecked,
  // not the card it was asked about.
  EXPECT_EQ(view["storage"]["picked"]["provider"], "b2");
  EXPECT_EQ(view["storage"]["picked"]["check"], "");
  EXPECT_EQ(view["storage"]["move"]["stage"], "none");
  EXPECT_EQ(s.r.rig.app().picked.check, "");
  EXPECT_EQ(s.admin_calls(), (std::vector<std::string>{"admin doctor"}));  // no dry run for the old card
  EXPECT_FALSE(has_line(s.r.rig.log_text(), "storage: Cloudflare R2 is writable"));
}

TEST(PickStore, RefusalsAndTheKeptStore) {
  Config c = live_folder("/srv/clips");
  c.kept = fakes::store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "old");
  CommandRig r(AppRig::with(c));
  struct Case {
    std::string provider;
    std::string error;
  };
  r.rig.app().setup.state = "checking";
  // The unknown names are refused as such even though a setup is under way, so the name is judged
  // before the "not now" rule. " B2" fails on its capital, not its blank, since " b2 " is accepted
  // below; the error quotes it untrimmed.
  for (const auto& [provider, error] : {Case{"gcs", "gcs is not a card"}, Case{" B2", " B2 is not a card"},
                                        Case{"b2", "not now"}}) {
    const auto answer = r.run("pick_store", {{"provider", provider}});
    ASSERT_TRUE(answer && !*answer) << provider;
    EXPECT_EQ(answer->error(), error);
    EXPECT_FALSE(r.rig.app().picked.card);
  }
  r.rig.app().setup.state = "";
  auto answer = r.run("pick_store", {{"provider", " b2 "}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  EXPECT_EQ((**answer)["storage"]["picked"]["bucket"], "old");  // completed from the kept store
  answer = r.run("pick_store", {{"provider", "local"}});        // the live card unpicks
  ASSERT_TRUE(answer && *answer);
  // Choosing the store that is already live is not an error: it clears the pick, and the view then
  // holds null where the card was.
  EXPECT_TRUE((**answer)["storage"]["picked"].is_null());
}

TEST(ChooseFolder, OpensAtTheStartFolderAndAnswersThePath) {
  CommandRig r(AppRig::with(live_bucket()));
  r.shell.picked = "/mnt/nas/clips";
  auto answer = r.run("choose_folder");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "/mnt/nas/clips");
  // An empty pick stands for a dialog closed without a choice, which the command answers with null
  // and not with a refusal.
  r.shell.picked.reset();
  answer = r.run("choose_folder");
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((**answer).is_null());
  ASSERT_EQ(r.shell.picks.size(), 2u);
  // Each entry holds the dialog's title and the folder it opened at, here the app's capture
  // folder.
  EXPECT_EQ(r.shell.picks[0], (std::pair<std::string, std::string>{"Folder", r.rig.paths.capture}));
}

namespace {

// Polls every 5 milliseconds for up to 30 seconds. The full name in the body selects the support
// helper explicitly, as this wrapper has the same name.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return tovlane::fakes::eventually(condition, limit, std::chrono::milliseconds(5));
}

// Folds no answer, success and refusal into one string, so a single comparison covers all three
// and a mismatch prints which it was.
std::string refusal(const std::optional<Answer>& answer) {
  if (!answer) return "(no answer)";
  return *answer ? "(answered)" : answer->error();
}

// The supervisor ticked as the ticker would, until both children are down.
void tick_until_idle(CommandRig& r) {
  // The number of ticks is bounded, so a server that never goes down cannot hang the test here.
  // Nothing is reported in that case; the wait for the restore's answer fails instead.
  for (int i = 0; i < 50; ++i) {
    // The lock is taken afresh in each turn, which gives the waiting restore a chance to look at
    // the state between ticks.
    std::lock_guard lock(r.rig.shared->mutex);
    if (std::holds_alternative<Phase::Idle>(r.rig.sup().phase.value)) return;
    (void)r.rig.sup().tick();
  }
}

}  // namespace

// While the restore waits for the server to stop, and while it runs, nothing
// starts the server or touches the move; the restore starts it itself at the end.
TEST(RestoreFromStore, KeepsTheServerDownUntilItEnds) {
  fakes::TempDir clips;
  StandInRig s(live_folder(clips.path));
  CommandRig& r = s.r;
  {
    // The block ends before the restore is called, so the lock is free again when the command
    // needs it.
    std::lock_guard lock(r.rig.shared->mutex);
    r.rig.run_server();
    r.rig.app().picked.card = fakes::store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "dest");
    // A card picked and a move at Ready are set directly, so the refusals below cannot be put down
    // to there being nothing to move.
    r.rig.app().move.stage = App::MoveStage::Ready;
  }
  auto restore = r.call("main", "restore_from_store");
  // The restore runs beside the test, so the flag has to be awaited; sent too early, the commands
  // below might arrive before it holds them back.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.rig.shared->mutex);
    return r.rig.app().restoring;
  }));

  for (const char* command : {"start", "start_move", "switch_store", "check_storage"}) {
    EXPECT_EQ(refusal(r.run(command)), "not now") << command;
  }
  {
    std::lock_guard lock(r.rig.shared->mutex);
    EXPECT_FALSE(r.rig.sup().want_running);
    EXPECT_FALSE(r.rig.sup().restart_after_stop);
    EXPECT_EQ(r.rig.app().move.stage, App::MoveStage::Ready);
    EXPECT_FALSE(r.rig.app().move.pass);
    // A restart asked for meanwhile waits for the restore's own start.
    EXPECT_FALSE(r.rig.app().restart_on_saved_values());
    EXPECT_FALSE(r.rig.sup().restart_after_stop);
  }
  // A wait of zero only looks: the restore must still be pending, because nobody has ticked the
  // supervisor yet.
  EXPECT_FALSE(restore.answered_within(std::chrono::milliseconds(0)));

  tick_until_idle(r);
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  EXPECT_EQ(refusal(restore.reply.get()), "(answered)");
  EXPECT_TRUE(has_line(r.rig.log_text(), "restore: restored; starting the server on it"));
  {
    std::lock_guard lock(r.rig.shared->mutex);
    EXPECT_FALSE(r.rig.app().restoring);
    EXPECT_TRUE(r.rig.sup().want_running);
  }
  // Accepted again, which shows that the earlier refusals ended with the restore.
  EXPECT_EQ(refusal(r.run("start")), "(answered)");
}

// The restore brings the live store's data back and starts the server on
// that same store: nothing changes the store's address or keys meanwhile,
// and no restart is announced that the restore holds back.
TEST(RestoreFromStore, TheStoreItRunsOnStaysTheLiveStoreUntilItEnds) {
  StandInRig s(live_bucket());
  CommandRig& r = s.r;
  s.bucket("live", {{"clips/AB12/master.mp4", 100}});
  ASSERT_TRUE(r.rig.app().save_config(r.rig.app().config()));
  {
    std::lock_guard lock(r.rig.shared->mutex);
    r.rig.run_server();
  }
  ASSERT_TRUE(r.rig.app().ready());
  const auto keys_before = credential_values(*r.rig.credentials);
  auto restore = r.call("main", "restore_from_store");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.rig.shared->mutex);
    return r.rig.app().restoring;
  }));

  struct Case {
    const char* command;
    json args;
  };
  // Three ways of changing the live store: another bucket with new keys, a folder, and the guided
  // setup. Each is refused before its values are stored, as the comparison of file and keys at the
  // end confirms.
  const Case refused[] = {
      {"save_storage", {{"form", storage_form("b2", "https://s3.eu-central-003.backblazeb2.com", "other", "", "B-A",
                                              "B-S")}}},
      {"save_storage", {{"form", storage_form("local", "", "", "/srv/other-clips")}}},
      {"setup_store", {{"provider", "b2"}, {"token", ""}, {"keyId", "0005a1b2c3d4e5f"}, {"key", "K005pasted"}}},
  };
  for (const auto& c : refused) EXPECT_EQ(refusal(r.run(c.command, c.args)), "not now") << c.args.dump();
  // The cap is saved for the restore's own start; nothing restarts now.
  EXPECT_EQ(refusal(r.run("save_cap", {{"gb", 50}, {"hard", false}})), "(answered)");

  tick_until_idle(r);
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(30)));
  EXPECT_EQ(refusal(restore.reply.get()), "(answered)");
  const auto saved = load_config_file(r.rig.paths.config_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->storage, live_bucket().storage);
  // Gigabytes are decimal here: 50 times 1,000,000,000 bytes.
  EXPECT_EQ(saved->cap.bytes, 50'000'000'000u);
  EXPECT_EQ(credential_values(*r.rig.credentials), keys_before);
  const std::string log = r.rig.log_text();
  EXPECT_TRUE(has_line(log, "restore: restored; starting the server on it"));
  // Stops short of naming the reason, so the search finds a restart announced for new keys or for
  // any other cause with this wording.
  EXPECT_EQ(log.find("supervisor: restarting on"), std::string::npos) << log;
}

TEST(RestoreFromStore, AServerThatDoesNotStopInTimeIsStartedAgainAndAnUpdateRefusesIt) {
  fakes::TempDir clips;
  StandInRig s(live_folder(clips.path));
  CommandRig& r = s.r;
  // Shortens the wait so that the timeout is reached in half a second.
  r.rig.app().restore_stop_wait = std::chrono::milliseconds(500);
  r.rig.run_server();
  // Nothing ticks the supervisor: the server never reaches Idle.
  EXPECT_EQ(refusal(r.run("restore_from_store")), "the server did not stop in time; nothing was restored");
  EXPECT_TRUE(has_line(r.rig.log_text(), "restore: the server did not stop in time; started again, nothing restored"));
  EXPECT_TRUE(r.rig.sup().want_running);
  EXPECT_FALSE(r.rig.app().restoring);
  EXPECT_TRUE(s.admin_calls().empty());  // nothing was restored

  // While an update installs: refused, the server left alone.
  r.rig.sup().updating = true;
  const auto terminations = r.rig.host->count("terminate instance");
  EXPECT_EQ(refusal(r.run("restore_from_store")), "not now");
  // Compared with the count taken just before, since the timed-out restore above may have added
  // terminations of its own.
  EXPECT_EQ(r.rig.host->count("terminate instance"), terminations);
  EXPECT_TRUE(r.rig.sup().want_running);
  EXPECT_FALSE(r.rig.app().restoring);
}
