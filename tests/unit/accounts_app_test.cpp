// A fresh account list taken into the App: the owner, the linked accounts,
// and what follows from it (the first-account moment, the drop-folder owner,
// the save, the log lines and the one restart).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/app.hpp"
#include "support/fakes.hpp"

using namespace tovlane;
using fakes::AppRig;

namespace {

const std::string ANN_ID = "123456789012345678";

// One rig takes three listings in turn, so the test also shows that a new listing replaces the old
// one. The first row decides the owner: with bob first and unlinked, owner_id is empty although
// ann further down is linked. A link is judged by presence, not content: cy's empty id still
// counts as linked, bob's nullopt does not.
TEST(SetAccounts, OwnerAndLinkedAccountsFollowTheListingOrder) {
  AppRig rig;
  rig.app().set_accounts({{"ann", ANN_ID}, {"bob", std::nullopt}, {"cy", ""}});
  EXPECT_EQ(rig.app().owner_id, ANN_ID);
  EXPECT_EQ(rig.app().linked_accounts, (std::vector<std::string>{"ann", "cy"}));
  EXPECT_EQ(rig.app().accounts, (std::vector<std::string>{"ann", "bob", "cy"}));
  rig.app().set_accounts({{"bob", std::nullopt}, {"ann", ANN_ID}});
  EXPECT_EQ(rig.app().owner_id, "");
  EXPECT_EQ(rig.app().linked_accounts, std::vector<std::string>{"ann"});
  rig.app().set_accounts({});
  EXPECT_EQ(rig.app().accounts, std::vector<std::string>{});
}

// The whole log is compared with these texts, so a change of wording in the App has to be made
// here too.
constexpr const char* FIRST = "account: the first account exists; who may register takes over";
constexpr const char* OWNED_BY_ANN = "drop folder: owned by ann; the instance restarts to watch it";
constexpr const char* OWNED_BY_BOB = "drop folder: owned by bob; the instance restarts to watch it";
constexpr const char* UNOWNED = "drop folder: no account owns it any more; the instance restarts without the watcher";

// One row of the table below: the state before the listing, the names listed, and what must
// follow. The defaults stand for a ready, open, unwatched instance that has seen no account.
// Designated initializers have to keep the order of the members, so a new member's place matters
// to the rows.
struct DeriveCase {
  const char* what;
  std::string registration = "open";
  bool watch = false;
  std::string owner{};
  bool seen = false;
  std::vector<std::string> listed{};
  bool ready = true;
  bool updating = false;
  // Expected:
  std::vector<std::string> lines{};
  bool restart = false;
  // What the config file holds afterwards, not what the App holds in memory. Where nothing is
  // saved the file still reads false and no owner, even if the case began with seen = true and
  // owner "bob".
  bool saved_seen = false;
  std::string saved_owner{};
};

TEST(DeriveFromAccounts, FirstAccountOwnerSaveAndRestart) {
  const DeriveCase cases[] = {
      {.what = "first account, who may register takes over",
       .listed = {"ann"}, .lines = {FIRST}, .restart = true, .saved_seen = true},
      {.what = "first account while closed and unwatched: saved, nothing more",
       .registration = "closed", .listed = {"ann"}, .saved_seen = true},
      {.what = "role without a valid id does not take over",
       .registration = "role", .listed = {"ann"}, .saved_seen = true},
      {.what = "first account with the watch on: both lines, one restart",
       .watch = true, .listed = {"ann", "bob"}, .lines = {OWNED_BY_ANN, FIRST}, .restart = true, .saved_seen = true,
       .saved_owner = "ann"},
      {.what = "not ready: saved and logged, no restart",
       .listed = {"ann"}, .ready = false, .lines = {FIRST}, .saved_seen = true},
      {.what = "an update installs: no restart",
       .listed = {"ann"}, .updating = true, .lines = {FIRST}, .saved_seen = true},
      {.what = "no account yet: nothing", .listed = {}},
      {.what = "seen before, owner still listed: nothing saved",
       .watch = true, .owner = "bob", .seen = true, .listed = {"ann", "bob"}, .saved_seen = false, .saved_owner = ""},
      {.what = "the owner went: the first account takes over",
       .watch = true, .owner = "carl", .seen = true, .listed = {"bob"}, .lines = {OWNED_BY_BOB}, .restart = true,
       .saved_seen = true, .saved_owner = "bob"},
      {.what = "no accounts left: nobody owns the folder",
       .watch = true, .owner = "bob", .seen = true, .listed = {}, .lines = {UNOWNED}, .restart = true,
       .saved_seen = true},
      {.what = "the watch is off: an owner is dropped",
       .owner = "bob", .seen = true, .listed = {"bob"}, .lines = {UNOWNED}, .restart = true, .saved_seen = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = fakes::ready_config();
    // An empty storage folder is what makes this otherwise ready config not ready.
    if (!c.ready) config.storage.dir.clear();
    config.registration = c.registration;
    config.drop_watch = c.watch;
    config.drop_folder_owner = c.owner;
    config.accounts_seen = c.seen;
    AppRig rig(config);
    rig.run_server();
    rig.sup().updating = c.updating;

    std::vector<AccountRow> rows;
    for (const auto& name : c.listed) rows.push_back({name, std::nullopt});
    rig.app().set_accounts(rows);

    std::string expected_log;
    // The lines are joined in order, so the drop-folder line has to come before the first-account
    // line, and a line too many fails as well.
    for (const auto& line : c.lines) expected_log += line + "\n";
    EXPECT_EQ(rig.log_text(), expected_log);
    EXPECT_EQ(rig.sup().restart_after_stop, c.restart);
    // Two reasons still make one restart: with the watch on and ann and bob listed, both lines are
    // logged but the instance is terminated once.
    EXPECT_EQ(rig.host->count("terminate instance"), c.restart ? 1 : 0);
    const auto saved = load_config_file(rig.paths.config_file);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->accounts_seen, c.saved_seen);
    EXPECT_EQ(saved->drop_folder_owner, c.saved_owner);
  }
}

// /dev/null is not a directory, so no config can be written below it, whatever rights the test
// runs with. The failed save leaves accounts_seen false and asks for no restart, while the listing
// itself is still taken.
TEST(DeriveFromAccounts, AFailedSaveIsOnlyLogged) {
  Config config = fakes::ready_config();
  config.registration = "open";
  AppRig rig(AppRig::at_home("/dev/null/owner", config));
  rig.run_server();
  rig.app().set_accounts({{"ann", std::nullopt}});
  EXPECT_TRUE(rig.log_text().starts_with("account: could not keep that an account exists: ")) << rig.log_text();
  EXPECT_FALSE(rig.app().config().accounts_seen);
  EXPECT_FALSE(rig.sup().restart_after_stop);
  EXPECT_EQ(rig.app().accounts, std::vector<std::string>{"ann"});
}

}  // namespace
