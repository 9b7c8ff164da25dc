// The live-store switch and its key rotation: which credential entries and
// which configuration records each direction leaves, and that every failure
// puts the written keys back and leaves config.json as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "storage/store_switch.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using fakes::AppRig;
using fakes::store_of;

namespace {

const Storage R2 = store_of("r2", "https://acct.r2.cloudflarestorage.com", "clips");
const Storage B2 = store_of("b2", "https://s3.eu-central-003.backblazeb2.com", "clips-b2");
const Storage FOLDER = store_of("local", "", "", "/srv/clips");

using Keys = std::map<std::string, std::string>;

// Every credential entry holding a non-empty value.
Keys keys_of(CredentialStore& store) {
  // A read has two layers: the outer one fails when the store refuses, the inner one is empty when
  // the entry is absent. Both are skipped here, so a refused read looks just like a missing key,
  // and a test must lift its refusal before comparing.
  Keys out;
  for (const auto entry : CREDENTIAL_ENTRIES) {
    auto value = store.get(entry);
    if (value && *value && !(*value)->empty()) out[std::string(entry)] = std::string((*value)->view());
  }
  return out;
}

// An app on the live store with its keys in place and the target as the picked card, which is
// where switch_live_store takes the target from. The configuration is saved before config_before
// is read, so unchanged() has a real file to compare with, byte for byte.
struct SwitchRig {
  SwitchRig(const Storage& live, const Storage& target, const Keys& keys, std::optional<Storage> kept = {})
      : rig([&] {
          Config c;
          c.storage = live;
          c.kept = std::move(kept);
          return AppRig::with(c);
        }()) {
    for (const auto& [entry, value] : keys) rig.store(entry, value);
    rig.app().picked.card = target;
    EXPECT_TRUE(rig.app().save_config(rig.app().config()));
    config_before = fakes::read_file(rig.paths.config_file);
    rig.run_server();
  }
  std::expected<void, std::string> run(std::uint64_t clips = 7) { return switch_live_store(rig.app(), clips); }
  Keys keys() { return keys_of(*rig.credentials); }
  bool unchanged() { return fakes::read_file(rig.paths.config_file) == config_before; }
  AppRig rig;
  std::string config_before;
};

}  // namespace

// Plain entries belong to the live store, "-next" ones to the picked bucket and "-kept" ones to
// the bucket put aside. Going to a folder moves the live pair to "-kept"; going to a bucket moves
// "-next" over the live pair.
TEST(StoreSwitch, KeysAndRecordsOfEachDirection) {
  struct Case {
    const char* name;
    Storage live, target;
    std::optional<Storage> kept;
    Keys before, after;
    std::optional<Storage> kept_after;
    std::string from, word;
  };
  // In the second row the target equals the kept store, so the kept record and its two entries go
  // away once R2 is live again. In the third the target is another bucket: the kept pair stays,
  // and the R2 keys are overwritten without being put aside.
  const Case cases[] = {
      {"a bucket to a folder keeps its keys",
       R2, FOLDER, std::nullopt,
       {{"s3-access", "R2-A"}, {"s3-secret", "R2-S"}, {"pass-token", "tvp"}},
       {{"s3-access-kept", "R2-A"}, {"s3-secret-kept", "R2-S"}, {"pass-token", "tvp"}},
       R2, "r2", "fs"},
      {"back to the kept bucket with its kept keys",
       FOLDER, R2, R2,
       {{"s3-access-next", "R2-A"}, {"s3-secret-next", "R2-S"}, {"s3-access-kept", "R2-A"}, {"s3-secret-kept", "R2-S"}},
       {{"s3-access", "R2-A"}, {"s3-secret", "R2-S"}},
       std::nullopt, "local", "s3"},
      {"a bucket to another provider's bucket leaves the kept one alone",
       R2, B2, FOLDER,
       {{"s3-access", "R2-A"}, {"s3-secret", "R2-S"}, {"s3-access-next", "B2-A"}, {"s3-secret-next", "B2-S"},
        {"s3-access-kept", "K-A"}, {"s3-secret-kept", "K-S"}},
       {{"s3-access", "B2-A"}, {"s3-secret", "B2-S"}, {"s3-access-kept", "K-A"}, {"s3-secret-kept", "K-S"}},
       FOLDER, "r2", "s3"},
  };
  for (const auto& c : cases) {
    SwitchRig s(c.live, c.target, c.before, c.kept);
    ASSERT_TRUE(s.run(7)) << c.name;
    const Config& config = s.rig.app().config();
    EXPECT_EQ(config.storage, c.target) << c.name;
    EXPECT_EQ(config.kept, c.kept_after) << c.name;
    // The time is cut to the minute in UTC. The move records the provider word of the store that
    // was left, such as "local", while the log line names the new one by kind: "fs" for a folder,
    // "s3" for a bucket of either provider.
    EXPECT_EQ(config.last_move, (LastMove{"2023-11-14 22:13", c.from, 7})) << c.name;
    EXPECT_EQ(s.keys(), c.after) << c.name;
    // What the app holds is what the file holds.
    EXPECT_EQ(load_config_file(s.rig.paths.config_file)->storage, c.target) << c.name;
    EXPECT_NE(s.rig.log_text().find(std::string("storage: switched; restarting on ") + c.word + "\n"),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(s.rig.sup().restart_after_stop) << c.name;  // the server restarts on the new store
  }
}

TEST(StoreSwitch, RefusalsChangeNothing) {
  const Keys keys = {{"s3-access", "OLD-A"}, {"s3-access-next", "NEW-A"}};
  {
    SwitchRig s(FOLDER, R2, keys);
    // An entry holding an empty text counts as nothing stored. Since s3-access still reads OLD-A
    // afterwards, a good access key must not go live when its secret is missing.
    s.rig.store("s3-secret-next", "");
    EXPECT_EQ(s.run(), std::unexpected(std::string("nothing is stored under Tovlane/s3-secret-next")));
    EXPECT_TRUE(s.unchanged());
    EXPECT_EQ(s.keys(), (Keys{{"s3-access", "OLD-A"}, {"s3-access-next", "NEW-A"}}));
    EXPECT_FALSE(s.rig.sup().restart_after_stop);
  }
  {
    SwitchRig s(FOLDER, R2, keys);
    s.rig.sup().updating = true;
    EXPECT_EQ(s.run(), std::unexpected(std::string("an update is installing")));
    // The flag is taken back first, so that the second refusal can come from the missing card
    // alone.
    s.rig.sup().updating = false;
    s.rig.app().picked.card.reset();
    EXPECT_EQ(s.run(), std::unexpected(std::string("no card is picked")));
    EXPECT_TRUE(s.unchanged());
  }
}

TEST(StoreSwitch, AFailureToABucketPutsTheLiveKeysBack) {
  // There is no live s3-secret here, so undoing a finished write of both keys means deleting that
  // entry, not restoring a value. The "-next" pair must survive as well, which leaves the switch
  // free to be tried again.
  const Keys keys = {{"s3-access", "OLD-A"}, {"s3-access-next", "NEW-A"}, {"s3-secret-next", "NEW-S"}};
  // The second live key cannot be written: the first goes back.
  {
    SwitchRig s(R2, B2, keys);
    s.rig.keyring->refuse_writes_to("s3-secret", "locked");
    EXPECT_EQ(s.run(), std::unexpected(std::string("the credential store refused: locked")));
    EXPECT_EQ(s.keys(), keys);
    EXPECT_TRUE(s.unchanged());
    EXPECT_EQ(s.rig.app().config().storage, R2);
    EXPECT_FALSE(s.rig.sup().restart_after_stop);
  }
  // config.json cannot be saved after both were written: both go back, the absent one deleted.
  {
    SwitchRig s(R2, B2, keys);
    std::filesystem::remove(s.rig.paths.config_file);
    std::filesystem::create_directory(s.rig.paths.config_file);  // no file can be written there
    const auto refused = s.run();
    ASSERT_FALSE(refused);
    // unchanged() is of no use here, as the path now holds a directory; the configuration in
    // memory is checked instead.
    EXPECT_EQ(s.keys(), keys);
    EXPECT_EQ(s.rig.app().config().storage, R2);
    EXPECT_EQ(s.rig.log_text().find("storage: switched"), std::string::npos);
  }
}

TEST(StoreSwitch, AFolderSwitchDeletesBucketKeysOnlyOnceTheyAreKept) {
  // The kept pair is half filled: an undo has to bring K-A back if R2-A was written over it, and
  // must leave s3-secret-kept absent.
  const Keys keys = {{"s3-access", "R2-A"}, {"s3-secret", "R2-S"}, {"s3-access-kept", "K-A"}};
  // Keeping fails halfway: the kept pair is as it was, and the live keys stay.
  {
    SwitchRig s(R2, FOLDER, keys, B2);
    s.rig.keyring->refuse_writes_to("s3-secret-kept", "locked");
    // The switch still succeeds, because a folder needs no bucket keys. The kept record stays B2
    // to match the kept entries, which were not replaced.
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.keys(), keys);
    EXPECT_EQ(s.rig.app().config().storage, FOLDER);
    EXPECT_EQ(s.rig.app().config().kept, B2);
    EXPECT_NE(s.rig.log_text().find("storage: switched to the folder; the bucket keys could not be kept (the "
                                    "credential store refused: locked); the old bucket keys stay in the live "
                                    "entries\n"),
              std::string::npos);
  }
  // An entry that cannot be read (a locked item, a store error) is a copy that
  // failed: no entry is overwritten or deleted, whichever of the four it is.
  for (const char* unreadable : {"s3-access", "s3-secret", "s3-access-kept", "s3-secret-kept"}) {
    SwitchRig s(R2, FOLDER, keys, B2);
    s.rig.keyring->refuse_reads_of(unreadable, "the item is locked");
    ASSERT_TRUE(s.run()) << unreadable;
    // An empty reason lifts the refusal; without this keys_of would leave the entry out and the
    // comparison would fail. s3-secret-kept holds nothing, yet its read must succeed too, since an
    // undo has to know what was there.
    s.rig.keyring->refuse_reads_of(unreadable, "");
    EXPECT_EQ(s.keys(), keys) << unreadable;
    EXPECT_EQ(s.rig.app().config().storage, FOLDER) << unreadable;
    EXPECT_EQ(s.rig.app().config().kept, B2) << unreadable;
    EXPECT_NE(s.rig.log_text().find("storage: switched to the folder; the bucket keys could not be kept (the "
                                    "credential store refused: the item is locked); the old bucket keys stay in the "
                                    "live entries\n"),
              std::string::npos)
        << unreadable;
  }
  // config.json cannot be saved: the kept pair is written back and nothing is deleted.
  {
    SwitchRig s(R2, FOLDER, keys, B2);
    std::filesystem::remove(s.rig.paths.config_file);
    std::filesystem::create_directory(s.rig.paths.config_file);
    // Unlike a failed copy, a failed save fails the whole switch. The live keys may be deleted
    // only after the save, or a configuration still naming R2 would be left without its keys.
    ASSERT_FALSE(s.run());
    EXPECT_EQ(s.keys(), keys);
    EXPECT_EQ(s.rig.app().config().kept, B2);
  }
}

TEST(StoreSwitch, RemoveKept) {
  SwitchRig s(FOLDER, R2, {{"s3-access-kept", "K-A"}, {"s3-secret-kept", "K-S"}, {"pass-token", "tvp"}}, R2);
  ASSERT_TRUE(remove_kept(s.rig.app()));
  EXPECT_EQ(s.keys(), (Keys{{"pass-token", "tvp"}}));
  EXPECT_EQ(load_config_file(s.rig.paths.config_file)->kept, std::nullopt);
  EXPECT_NE(s.rig.log_text().find("storage: the kept bucket keys were removed\n"), std::string::npos);

  // If the store refuses, the kept record has to stay in config.json, or the remaining keys would
  // have no bucket named for them.
  SwitchRig refused(FOLDER, R2, {{"s3-access-kept", "K-A"}}, R2);
  refused.rig.keyring->refuse_with("locked");
  EXPECT_EQ(remove_kept(refused.rig.app()), std::unexpected(std::string("the credential store refused: locked")));
  EXPECT_TRUE(refused.unchanged());
}

TEST(StoreSwitch, UtcMinuteText) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  // Seconds are dropped, not rounded: 951782399 is 23:59:59 and gives 23:59, and one second later
  // comes the leap day of 2000. The year 2100 has no such day, so 4107542400 must be 1 March; a
  // rule of every fourth year would give 29 February. The last value is the final second with a
  // four-digit year.
  for (const auto& c : {Case{0, "1970-01-01 00:00"}, Case{1700000000, "2023-11-14 22:13"},
                        Case{951782399, "2000-02-28 23:59"}, Case{951782400, "2000-02-29 00:00"},
                        Case{4107542400, "2100-03-01 00:00"}, Case{253402300799, "9999-12-31 23:59"}}) {
    EXPECT_EQ(utc_minute_text(c.secs), c.text) << c.secs;
  }
}
