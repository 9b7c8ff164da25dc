// The administration commands through the dispatcher, over a whole App whose
// executable folder holds the stand-in server: what each records, logs,
// saves and restarts, and that no secret reaches the log, the view or
// config.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "admin/capture.hpp"
#include "fakes/fake_admin.hpp"
#include "fakes/fake_env.hpp"
#include "support/eventually.hpp"
#include "support/command_rig.hpp"

using namespace tovlane;
using fakes::AppRig;
using fakes::CommandRig;
using nlohmann::json;

namespace {

// Eighteen digits, inside the 17 to 20 a Discord user id may have. GUILD below has fifteen, the
// shortest a server id may be (15 to 25), so the bind test also covers that lower bound.
const std::string ANN_ID = "123456789012345678";
const std::string GUILD = "123456789012345";
// Also the answer of capture_sharex and list_tokens while no capture account is chosen, so three
// tests compare with it.
const std::string NAME_SENTENCE = "that is not an account name: 3 to 32 letters, digits or underscore";

class AdminCommands : public ::testing::Test {
 protected:
  // The config is a parameter so that a derived fixture can start the same App on other settings.
  explicit AdminCommands(Config config = fakes::ready_config()) {
    auto o = AppRig::with(std::move(config));
    o.exe_dir = fakes.dir();
    r = std::make_unique<CommandRig>(std::move(o));
  }

  // The server's memory: the given accounts (name, Discord id or empty) and ann's tokens t1, t2, t1.
  void seed(std::vector<std::pair<std::string, std::string>> accounts) const {
    // Seeded ids count up from 1, well below next_id. The App is told nothing here: it learns of
    // these accounts only when a command asks the server.
    json state = {{"accounts", json::array()}, {"next_id", 50}};
    int id = 1;
    for (const auto& [name, discord] : accounts) {
      // An empty Discord id is stored as null, the mark of an account without a link, not as an
      // empty string.
      state["accounts"].push_back({{"id", id++}, {"name", name}, {"clips", 1}, {"created", "2026-01-01"},
                                   {"discord", discord.empty() ? json(nullptr) : json(discord)}});
    }
    // t1 is there twice on purpose: revoking it must take both rows, leaving one of the three.
    for (const char* token : {"t1", "t2", "t1"}) {
      // The state has no "tokens" key yet; the first push_back turns the null that operator[]
      // makes into an array.
      state["tokens"].push_back({{"id", token}, {"account", "ann"}, {"secret", std::string("up_") + token + "xyz"},
                                 {"name", token}, {"scopes", "upload"}, {"created", "2026-02-01"}});
    }
    // Opening the file this way empties it first, so a seed replaces all the server remembered,
    // including accounts that earlier commands created.
    std::ofstream(fakes.path(fake_admin::STATE_FILE)) << state.dump();
  }
  // A call answered with the view; the view as JSON (null on failure, with the failure reported).
  json ok(std::string_view name, json args = json::object()) {
    // The result has two layers: the outer one is empty when no answer came, the inner one holds
    // either the view or the error text. Both are checked before the view is read.
    auto answer = r->run(name, std::move(args));
    EXPECT_TRUE(answer && *answer) << name << ": " << (answer ? answer->error() : "no answer");
    // Going through text gives a plain json value, whose objects compare by key, so expectations
    // do not depend on the order in which the view lists its keys.
    return answer && *answer ? json::parse((*answer)->dump()) : json();
  }
  // The reverse of ok: passes only if an answer came and it is a refusal, and returns its text.
  // Otherwise it returns an empty string, so the caller's comparison with a sentence fails as
  // well.
  std::string fails(std::string_view name, json args = json::object()) {
    auto answer = r->run(name, std::move(args));
    EXPECT_TRUE(answer && !*answer) << name;
    return answer && !*answer ? answer->error() : std::string();
  }
  App& app() { return r->rig.app(); }
  std::string log() { return r->rig.log_text(); }
  // The newline pins the end of the line, so a longer line that merely begins with these words
  // does not count. The start is not pinned.
  bool logged(const std::string& line) { return log().find(line + "\n") != std::string::npos; }
  // A config file that cannot be loaded reads as a default Config, so the test fails on a wrong
  // value instead of crashing.
  Config saved() { return load_config_file(r->rig.paths.config_file).value_or(Config{}); }

  // Declared before r, so the folder exists when the App is given its path, and is destroyed after
  // the App that runs programs from it.
  fake::FakeSidecars fakes;
  std::unique_ptr<CommandRig> r;
};

TEST_F(AdminCommands, AddAccountCreatesListsAndNeverShowsThePassword) {
  // The tab and the final space matter: the name sent with it is trimmed, the password must reach
  // the server unchanged.
  const std::string password = "correct horse\tbattery ";
  const auto view = ok("add_account", {{"name", " ann "}, {"password", password}});
  EXPECT_EQ(view["discord"]["accounts"], json({"ann"}));
  EXPECT_TRUE(logged("account: created account ann"));
  EXPECT_TRUE(saved().accounts_seen);

  const auto calls = fakes.calls();
  // One call creates the account, the second reads the list again; the view's accounts come from
  // that second one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"].back(), "ann");
  // The password travels on standard input, not among the arguments. The digests agree only if
  // every character arrived, the tab and last space included.
  EXPECT_EQ(calls[0]["stdin_digest"], fake_admin::digest(password));
  // One plain word is searched for, not the whole password: it would be found even where JSON had
  // escaped the tab or the end had been trimmed.
  for (const auto& seen : {log(), view.dump(), fakes::read_file(r->rig.paths.config_file), calls[0]["argv"].dump(),
                           calls[0]["env"].dump()}) {
    EXPECT_EQ(seen.find("horse"), std::string::npos);
  }

  fakes.clear_calls();
  EXPECT_EQ(fails("add_account", {{"name", "a b"}, {"password", "x"}}), NAME_SENTENCE);
  // A duplicate is left for the server to find, which costs one call; after the refusal no list is
  // read.
  EXPECT_EQ(fails("add_account", {{"name", "ann"}, {"password", "x"}}), "an account named ann already exists");
  EXPECT_EQ(fakes.calls().size(), 1u);  // the refused name started nothing
}

TEST_F(AdminCommands, ListAccountsTakesTheListOrKeepsTheOldOne) {
  seed({{"ann", ANN_ID}, {"bob", ""}});
  auto view = ok("list_accounts");
  EXPECT_EQ(view["discord"]["accounts"], json({"ann", "bob"}));
  EXPECT_EQ(view["discord"]["owner_id"], ANN_ID);
  EXPECT_EQ(view["discord"]["linked_accounts"], json({"ann"}));
  EXPECT_EQ(view["route"]["account"], true);

  // The server's own error line becomes the answer word for word, and the accounts of the last
  // good listing stay, so a passing fault does not empty the page.
  fakes.set_scenario({{"admin", {{"users", {{"stderr", {"error: database locked"}}, {"exit_code", 5}}}}}});
  EXPECT_EQ(fails("list_accounts"), "error: database locked");
  EXPECT_EQ(app().accounts, (std::vector<std::string>{"ann", "bob"}));
}

TEST_F(AdminCommands, TheOwnersDiscordLink) {
  EXPECT_EQ(fails("link_discord_user", {{"id", ANN_ID}}), "no account yet");
  // No list_accounts follows this seed, so the App's own list is still empty: the link below works
  // only because the command asks the server.
  seed({{"ann", ""}, {"bob", ""}});
  EXPECT_EQ(fails("link_discord_user", {{"id", "123"}}), "that is not a Discord user id: 17 to 20 digits, nothing else");
  // The refusal is also kept in the App, so that a later view can still show it; the successful
  // link below replaces the words and clears the flag.
  EXPECT_TRUE(app().owner_refused);
  EXPECT_EQ(app().owner_said, "that is not a Discord user id: 17 to 20 digits, nothing else");

  auto view = ok("link_discord_user", {{"id", " " + ANN_ID + " "}});
  EXPECT_EQ(view["discord"]["owner_said"], "linked");
  EXPECT_EQ(view["discord"]["owner_refused"], false);
  EXPECT_EQ(view["discord"]["owner_id"], ANN_ID);
  EXPECT_TRUE(logged("account: Discord user id linked"));
  EXPECT_EQ(ok("unlink_discord_user")["discord"]["owner_said"], "unlinked");
  // Unlinking twice is not an error: the second call succeeds and says there was no link.
  view = ok("unlink_discord_user");
  EXPECT_EQ(view["discord"]["owner_said"], "no Discord link");
  EXPECT_EQ(view["discord"]["owner_id"], "");
}

TEST_F(AdminCommands, SaveTokenStoresTheTrimmedTokenAndRestarts) {
  const std::string token = "tvp_" + std::string(26, 'T');
  const std::string refusal = "that is not a Pass token: it begins tvp_ and the portal shows it whole";
  r->rig.run_server();
  // A blank is refused here because no token is stored yet; once one is, the same command accepts
  // a blank and leaves everything as it was.
  EXPECT_EQ(fails("save_token", {{"token", "  "}}), refusal);
  // The two malformed tokens have 19 letters after the prefix, and 19 letters plus a dot, against
  // the 26 letters of the good one.
  EXPECT_EQ(fails("save_token", {{"token", "tvp_" + std::string(19, 'a')}}), refusal);
  EXPECT_EQ(fails("save_token", {{"token", "tvp_" + std::string(19, 'a') + "."}}), refusal);

  auto view = ok("save_token", {{"token", " \n" + token + "\r\n"}});
  EXPECT_EQ(r->rig.credentials->get("pass-token").value()->view(), token);
  // The length is that of the trimmed token, 4 + 26 = 30, without the space and line breaks sent
  // around it.
  EXPECT_EQ(view["token"]["length"], token.size());
  EXPECT_TRUE(logged("token: stored in the keyring"));
  EXPECT_TRUE(logged("supervisor: restarting on the new token"));
  EXPECT_TRUE(r->rig.sup().restart_after_stop);
  EXPECT_EQ(log().find(token), std::string::npos);

  // Blank while one is stored: nothing changes, nothing is logged.
  const auto before = log();
  ok("save_token", {{"token", ""}});
  EXPECT_EQ(log(), before);

  // While an update installs: stored and logged, no restart.
  r->rig.sup().restart_after_stop = false;
  r->rig.sup().updating = true;
  ok("save_token", {{"token", token}});
  EXPECT_FALSE(r->rig.sup().restart_after_stop);
  // The log grew by exactly the bytes of this one line, so no restart line came with it. The
  // earlier copy still serves as the baseline because the blank save added nothing.
  EXPECT_EQ(log().size() - before.size(), std::string("token: stored in the keyring\n").size());

  // A refusing store: its text; no line.
  r->rig.keyring->refuse_writes_with("the keyring is locked");
  const auto unchanged = log();
  EXPECT_EQ(fails("save_token", {{"token", token}}), "the credential store refused: the keyring is locked");
  EXPECT_EQ(log(), unchanged);

  // A refusal put in the owner's words: the page reads those, the log keeps
  // the store's own.
  r->rig.keyring->refuse_writes_with("the keyring has no default collection",
                                     "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d");
  EXPECT_EQ(fails("save_token", {{"token", token}}),
            "the credential store refused: the keyring has no default collection");
  EXPECT_TRUE(logged("credentials: the credential store refused: Object does not exist at path "
                     "\u201c/org/freedesktop/secrets/collection/login\u201d"));
  // Searched for again at the end, so that the refused writes are covered too.
  EXPECT_EQ(log().find(token), std::string::npos);
}

TEST_F(AdminCommands, BindDiscordSavesTheBindAndShowsItsWord) {
  seed({{"ann", ANN_ID}, {"bob", ""}});
  ok("list_accounts");
  fakes.clear_calls();
  // bob has no Discord id, so a bind for "just me" would have nobody to admit. This is settled
  // from the list already read, before any server call.
  EXPECT_EQ(fails("bind_discord", {{"guild", GUILD}, {"account", "bob"}, {"justMe", true}}),
            "link your Discord user id first");
  EXPECT_TRUE(fakes.calls().empty());

  auto view = ok("bind_discord", {{"guild", " " + GUILD + " "}, {"account", " bob "}, {"justMe", false}});
  EXPECT_EQ(view["discord"]["bound"], "bound");
  EXPECT_EQ(view["discord"]["state"], "linked");
  EXPECT_EQ(saved().discord.guild_id, GUILD);
  EXPECT_EQ(saved().discord.account, "bob");
  EXPECT_TRUE(logged("discord: guild " + GUILD + " bound to bob"));
  EXPECT_FALSE(r->rig.sup().restart_after_stop);  // a bind restarts nothing

  // The guild already has a bind, so the server's word changes to "rebound"; ann is linked, so
  // "just me" is accepted this time.
  view = ok("bind_discord", {{"guild", GUILD}, {"account", "ann"}, {"justMe", true}});
  EXPECT_EQ(view["discord"]["bound"], "rebound");
  EXPECT_EQ(view["discord"]["state"], "linked · just me");

  EXPECT_EQ(fails("bind_discord", {{"guild", "12"}, {"account", "ann"}, {"justMe", false}}),
            "that is not a Discord server id: 15 to 25 digits, nothing else");
  // A refused command returns no view, so the state is asked for separately. It shows the refusal,
  // while the last good word and the saved guild stay untouched.
  EXPECT_EQ(ok("ui_state")["discord"]["state"], "refused");
  EXPECT_EQ(app().bound, "rebound");
  EXPECT_EQ(saved().discord.guild_id, GUILD);
}

TEST_F(AdminCommands, RegistrationAndSwitchesRestartOnlyOnAChange) {
  r->rig.run_server();
  const std::string role(18, '5');
  // The complaint is about the role id, which shows that the mode was trimmed and recognised.
  // "Open" below fails because modes are matched by case.
  EXPECT_EQ(fails("save_registration", {{"mode", " role "}, {"role", "123"}}),
            "that is not a Discord role id: 17 to 20 digits, nothing else");
  EXPECT_EQ(fails("save_registration", {{"mode", "Open"}, {"role", ""}}), "that is not a choice of who may register");
  struct Step {
    const char* command;
    json args;
    bool restart;
  };
  // The steps build on each other, so their order matters. Step two saves "open" and drops the
  // role it was sent; step three, with no role, therefore equals what is saved and restarts
  // nothing.
  const Step steps[] = {
      {"save_registration", {{"mode", "role"}, {"role", role}}, true},
      {"save_registration", {{"mode", "open"}, {"role", role}}, true},
      {"save_registration", {{"mode", " open"}, {"role", ""}}, false},
      {"save_discord_switches", {{"uploadForm", true}, {"enrichUpload", false}}, false},  // the defaults
      {"save_discord_switches", {{"uploadForm", true}, {"enrichUpload", true}}, true},
  };
  for (const auto& s : steps) {
    // The flag and the phase are put back before each step; otherwise a restart asked for by one
    // step would be counted for the next.
    r->rig.sup().restart_after_stop = false;
    r->rig.sup().phase.value = Phase::Supervising{};
    const auto before = log();
    ok(s.command, s.args);
    EXPECT_EQ(r->rig.sup().restart_after_stop, s.restart) << s.args.dump();
    EXPECT_EQ(log() != before, s.restart) << s.args.dump();
  }
  EXPECT_EQ(saved().registration, "open");
  EXPECT_EQ(saved().registration_role, "");
  EXPECT_TRUE(saved().discord.enrich_upload);
  EXPECT_TRUE(logged("supervisor: restarting on who may register"));
  EXPECT_TRUE(logged("supervisor: restarting on the new Discord switches"));
}

class AdminCommandsWithPass : public AdminCommands {
 protected:
  // The token can only be stored once the base has built the rig. with_name is static because it
  // runs before the base exists.
  AdminCommandsWithPass() : AdminCommands(with_name()) { r->rig.store_token(); }
  static Config with_name() {
    Config c = fakes::ready_config();
    c.name = "box";
    return c;
  }
};

TEST_F(AdminCommandsWithPass, TheAutoUrlIsOnlyTheReply) {
  EXPECT_EQ(fails("make_auto_url"), "no account yet");
  EXPECT_EQ(log(), "");
  seed({{"ann", ""}});
  // This answer is the bare URL as a JSON string, not a view, so it is taken from run directly.
  const auto answer = r->run("make_auto_url");
  ASSERT_TRUE(answer && *answer);
  const std::string url = (*answer)->get<std::string>();
  EXPECT_TRUE(url.starts_with("https://box.tovlane.net/in/auto/up_")) << url;
  EXPECT_TRUE(logged("discord: a Tovlane Auto URL was made"));
  // Everything after the last slash is the part that grants uploads, so that alone is looked for
  // in the log, the view and the config file.
  const std::string code = url.substr(url.rfind('/') + 1);
  for (const auto& seen : {log(), ok("ui_state").dump(), fakes::read_file(r->rig.paths.config_file)}) {
    EXPECT_EQ(seen.find(code), std::string::npos);
  }
}

TEST_F(AdminCommands, ObsProfileIntoTheChosenFolder) {
  const std::string downloads = r->rig.paths.downloads;
  ok("capture_obs");  // cancelled
  EXPECT_EQ(app().obs_folder, "");
  EXPECT_EQ(log(), "");

  const std::string chosen = r->rig.tree.path + "/profiles";
  std::filesystem::create_directories(chosen + "/Tovlane");
  // An older profile of 4000 bytes is already there. The exact comparison below fails if any of it
  // is left behind the new text.
  std::ofstream(chosen + "/Tovlane/basic.ini") << std::string(4000, 'o');
  r->shell.picked = chosen;
  r->rig.app().gpu = GpuState{3};
  const auto view = ok("capture_obs");
  EXPECT_EQ(view["capture"]["obs_folder"], chosen + "/Tovlane");
  EXPECT_EQ(fakes::read_file(chosen + "/Tovlane/basic.ini"), obs_profile(r->rig.paths.capture, GpuState{3}));
  EXPECT_EQ(r->shell.picks.back(), std::make_pair(std::string("Where should the profile go?"), downloads));
  EXPECT_EQ(r->shell.opened_uris(), std::vector<std::string>{chosen + "/Tovlane"});
  EXPECT_TRUE(logged("capture: an OBS profile was written"));
}

TEST_F(AdminCommandsWithPass, ShareXFileSavedPrivateOrNotAtAll) {
  seed({{"ann", ""}});
  EXPECT_EQ(fails("capture_sharex"), NAME_SENTENCE);  // no capture account yet
  // A made-up row stands for a list read earlier. Choosing another capture account must drop it,
  // since those tokens belong to the previous one.
  app().tokens = {TokenRow{"old", "", "", "", "never"}};
  EXPECT_EQ(ok("set_capture_account", {{"account", " ann "}})["capture"]["account"], "ann");
  EXPECT_TRUE(app().tokens.empty());

  // The owner cancels the save: a token was minted, nothing is written.
  ok("capture_sharex");
  EXPECT_TRUE(logged("capture: a ShareX upload token was minted"));
  EXPECT_TRUE(logged("capture: the ShareX file was not saved"));
  EXPECT_EQ(r->shell.saves.back(), (std::vector<std::string>{"Save", r->rig.paths.downloads, "Tovlane.sxcu",
                                                              "ShareX uploader", "sxcu"}));

  const std::string file = r->rig.tree.path + "/out/Tovlane.sxcu";
  r->shell.save_as = file;
  // Minting makes any list read before it out of date, so the rows must be gone afterwards.
  app().tokens = {TokenRow{"old", "", "", "", "never"}};
  const auto view = ok("capture_sharex");
  EXPECT_EQ(view["capture"]["sharex_file"], file);
  EXPECT_EQ(view["capture"]["tokens"], json::array());
  EXPECT_TRUE(logged("capture: the ShareX file was saved and opened"));
  const auto written = fakes::read_file(file);
  EXPECT_TRUE(is_sxcu_document(written));
  EXPECT_NE(written.find("Bearer up_"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds a working upload token in plain text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = written.substr(written.find("up_"), 20);
  EXPECT_EQ(log().find(secret), std::string::npos);
  EXPECT_EQ(view.dump().find(secret), std::string::npos);

  // Failing to open the file does not fail the command, since the file is already saved; only the
  // log line differs.
  r->shell.open_error = "no handler for .sxcu";
  ok("capture_sharex");
  EXPECT_TRUE(logged("capture: the ShareX file was saved; ShareX did not open it"));

  // A document the app does not accept is written nowhere and asks for no file.
  const auto saves = r->shell.saves.size();
  // The file from the earlier save is removed first, otherwise its presence below would say
  // nothing about this call.
  std::filesystem::remove(file);
  fakes.set_scenario({{"admin", {{"tokens mint", {{"stdout", {"{\"Name\": \"Tovlane\"}"}}}}}}});
  EXPECT_EQ(fails("capture_sharex"), "that did not come back as a ShareX file; nothing was saved");
  EXPECT_EQ(r->shell.saves.size(), saves);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AdminCommands, TokensListedAndRevoked) {
  seed({{"ann", ""}});
  EXPECT_EQ(fails("list_tokens"), NAME_SENTENCE);
  ok("set_capture_account", {{"account", "ann"}});
  auto view = ok("list_tokens");
  ASSERT_EQ(view["capture"]["tokens"].size(), 3u);
  // The seed gives no time of last use, which is shown as "never". The exact comparison also
  // proves that the token's secret is not in the row.
  EXPECT_EQ(view["capture"]["tokens"][1],
            json({{"id", "t2"}, {"name", "t2"}, {"scopes", "upload"}, {"created", "2026-02-01"}, {"last_used", "never"}}));

  EXPECT_EQ(fails("revoke_token", {{"id", "t 1"}}), "that is not a token id");
  // Spaces around the id are trimmed, while the one inside "t 1" was refused. Both t1 rows go at
  // once: 3 - 2 = 1.
  view = ok("revoke_token", {{"id", " t1 "}});
  ASSERT_EQ(view["capture"]["tokens"].size(), 1u);
  EXPECT_EQ(view["capture"]["tokens"][0]["id"], "t2");
  EXPECT_TRUE(logged("capture: a token was revoked"));
  EXPECT_EQ(log().find("revoked t1"), std::string::npos);  // the server's answer is not logged
  EXPECT_EQ(fails("revoke_token", {{"id", "t9"}}), "error: no such token: t9");
}

TEST_F(AdminCommands, DropWatchListsTheAccountsAndSettlesTheOwner) {
  seed({{"ann", ""}});
  r->rig.run_server();
  auto view = ok("set_drop_watch", {{"on", true}});
  EXPECT_EQ(view["settings"]["drop_owner"], "ann");
  EXPECT_EQ(saved().drop_folder_owner, "ann");
  EXPECT_TRUE(logged("drop folder: watch on"));
  EXPECT_TRUE(logged("drop folder: owned by ann; the instance restarts to watch it"));
  EXPECT_TRUE(r->rig.sup().restart_after_stop);

  // Set back by hand to a supervised server, so that switching off is judged from the same start
  // as switching on.
  r->rig.sup().phase.value = Phase::Supervising{};
  view = ok("set_drop_watch", {{"on", false}});
  EXPECT_EQ(view["settings"]["drop_owner"], "");
  EXPECT_TRUE(logged("drop folder: no account owns it any more; the instance restarts without the watcher"));
}

// A server that hangs holds its worker only: the lock stays free, other commands answer.
TEST_F(AdminCommands, AHungServerBlocksNothingElse) {
  fakes.set_scenario({{"admin", {{"users", {{"run", "hang"}, {"max_ms", 120000}}}}}});
  // Unlike run, call does not wait for the answer: it hands back a reply to be read later, which
  // lets the test go on beside it.
  auto hung = r->call("main", "list_accounts");
  ASSERT_TRUE(hung.handled);
  // Zero means not started yet. The wait must succeed before the kill further down, because kill
  // with process id 0 signals the caller's whole process group, the test included.
  pid_t server = 0;
  ASSERT_TRUE(tovlane::fakes::eventually(
      [&] {
        for (const auto& call : fakes.calls()) server = call["pid"].get<pid_t>();
        return server > 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10)));
  // While the server hangs (it would for two minutes), the others answer.
  EXPECT_TRUE(r->run("ui_state").has_value());
  // Only the arrival of an answer is checked, not whether "x" is accepted as a name.
  EXPECT_TRUE(r->run("set_capture_account", {{"account", "x"}}).has_value());
  { std::lock_guard lock(r->rig.shared->mutex); }
  // A wait of zero just looks: the listing is still unanswered, so the commands above really did
  // finish while it hung.
  EXPECT_FALSE(hung.answered_within(std::chrono::milliseconds(0)));
  // Its own answer comes once the server ends.
  ::kill(server, SIGKILL);
  ASSERT_TRUE(hung.answered_within(std::chrono::seconds(60)));
  // The killed server gives an error as the answer, not a list and not silence.
  EXPECT_FALSE(hung.reply.get().has_value());
}

}  // namespace
