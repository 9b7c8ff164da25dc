// The admin calls through the real process layer against the stand-in
// server: the exact argument vectors with trimmed values, no child for a
// refused value, the password on standard input only, how a failing child is
// judged, and the calls building on each other in the fake's memory.
#include <fstream>
#include <string>
#include <vector>

#include "admin/accounts.hpp"
#include "admin/admin.hpp"
#include "admin/capture.hpp"
#include "admin/discord.hpp"
#include "admin/tokens.hpp"
#include "fakes/fake_admin.hpp"
#include "unit/server_fixture.hpp"

using namespace tovlane;
using nlohmann::json;

namespace {

// Adds to the server fixture a way to fill the fake's memory, to read it back and to look at the
// vectors its children received. Each test chooses its own start: seed() for a filled memory,
// with_pass() for a named box with a Pass, or neither.
class AdminCalls : public fake::ServerFixture {
 protected:
  // The fake's memory: ann (linked) and bob, and one token of ann's.
  void seed() const {
    // ann stands first and is linked, bob has a null link. The Auto URL case below expects its
    // token to be minted for ann, and the revoke case needs t1, so changing these rows changes the
    // expected vectors.
    const json state = {
        {"accounts",
         {{{"id", 1}, {"name", "ann"}, {"clips", 3}, {"created", "2026-01-02"}, {"discord", "123456789012345678"}},
          {{"id", 2}, {"name", "bob"}, {"clips", 0}, {"created", "2026-01-03"}, {"discord", nullptr}}}},
        {"tokens",
         {{{"id", "t1"}, {"account", "ann"}, {"secret", "up_abcdefgh"}, {"name", "my phone"}, {"scopes", "upload"},
           {"created", "2026-02-01"}, {"last_used", nullptr}}}},
        {"next_id", 10}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a call can start a child that reads the file.
    std::ofstream(fakes.path(fake_admin::STATE_FILE)) << state.dump();
  }
  // Parsed anew at each call, so it shows what the children have written so far. json::parse
  // throws on text that is not JSON, which fails the test.
  json state() const { return json::parse(fake::read_text(fakes.path(fake_admin::STATE_FILE))); }
  std::vector<json> argvs() const {
    std::vector<json> out;
    for (auto call : fakes.calls()) {
      call["argv"].erase(call["argv"].begin());
      out.push_back(call["argv"]);
    }
    return out;
  }
  void with_pass() {
    // A fatal assertion in a helper returns from the helper only; the test that called it goes on,
    // already marked as failed. The name box set below becomes the host in the Auto URL that a
    // later test expects.
    ASSERT_TRUE(store->set("pass-token", Secret("tvp_" + std::string(24, 'p'))));
    config.name = "box";
  }
};

// Each case runs one admin call and compares the whole list of vectors, so an extra child, a
// missing one or a changed order fails as surely as a wrong word. The cases run in order on one
// memory: t1, for instance, is listed before it is revoked.
TEST_F(AdminCalls, EachArgumentVectorExactlyWithValuesTrimmed) {
  seed();
  const auto e = env();
  const auto s = server();
  struct Case {
    std::function<bool()> call;  // true when the call succeeded
    std::vector<json> argvs;
  };
  const std::string guild = "123456789012345";
  const std::string user = "223456789012345678";
  // Blanks around a value must be gone in the vector: " carl\t" arrives as carl. Creating an
  // account is followed by a fresh listing and minting an Auto URL is preceded by one, hence two
  // vectors each. The last case counts the refusal of the URL as its success: both children have
  // run by then, and their vectors are what is compared.
  const Case cases[] = {
      {[&] { return admin::read_accounts(s, e).has_value(); }, {json({"admin", "users"})}},
      {[&] { return admin::create_account(s, e, " carl\t", Secret("pw")).has_value(); },
       {json({"admin", "users", "create", "carl"}), json({"admin", "users"})}},
      {[&] { return admin::link_discord(s, e, " bob ", " " + user + "\n").has_value(); },
       {json({"admin", "users", "link", "bob", user})}},
      {[&] { return admin::unlink_discord(s, e, "bob ").has_value(); }, {json({"admin", "users", "unlink", "bob"})}},
      {[&] { return admin::bind_guild(s, e, " " + guild + " ", " ann", false).has_value(); },
       {json({"admin", "bot", "bind", guild, "ann", "--no-register"})}},
      {[&] { return admin::bind_guild(s, e, guild, "ann", true).has_value(); },
       {json({"admin", "bot", "bind", guild, "ann", "--person", "--no-register"})}},
      {[&] { return admin::list_upload_tokens(s, e, " ann ").has_value(); },
       {json({"admin", "tokens", "list", "ann"})}},
      {[&] { return admin::revoke_upload_token(s, e, " ann ", " t1 ").has_value(); },
       {json({"admin", "tokens", "revoke", "ann", "t1"})}},
      {[&] { return admin::mint_sxcu(s, e, " ann ").has_value(); }, {json({"admin", "tokens", "mint", "ann", "--sxcu"})}},
      {[&] { return admin::mint_auto_url(s, e).error() == "that did not come back as a Tovlane Auto URL; nothing was kept"; },
       {json({"admin", "users"}), json({"admin", "tokens", "mint", "ann", "--scopes", "autofetch"})}},
  };
  for (const auto& c : cases) {
    // Empties the call log but not the fake's memory, so the comparison sees the children of this
    // case only.
    fakes.clear_calls();
    EXPECT_TRUE(c.call());
    EXPECT_EQ(argvs(), c.argvs) << c.argvs.front().dump();
    for (const auto& call : fakes.calls()) EXPECT_EQ(call["check"], nullptr);
  }
}

// The checks run before anything is started. Every call here aims at a program that does not
// exist, so a value that slipped through would bring back the start error and not the sentence
// about the value.
TEST_F(AdminCalls, ARefusedValueStartsNoChildEvenWithoutAServer) {
  const auto e = env();
  const std::string missing = fakes.dir() + "/no-server";
  const std::string name_sentence = "that is not an account name: 3 to 32 letters, digits or underscore";
  struct Case {
    std::function<std::string()> call;
    std::string sentence;
  };
  // "12" is far short of 15 digits, "an" is one letter under the minimum of 3, and "a-n" is long
  // enough but has a hyphen. Trimming takes away outer blanks only, so "t 1" and "a b" keep theirs
  // and are refused, while " " shrinks to an empty name.
  const Case cases[] = {
      {[&] { return admin::bind_guild(missing, e, "12", "ann", false).error().sentence(); },
       "that is not a Discord server id: 15 to 25 digits, nothing else"},
      {[&] { return admin::bind_guild(missing, e, "123456789012345", "a-n", false).error().sentence(); }, name_sentence},
      {[&] { return admin::create_account(missing, e, "a b", Secret("pw")).error(); }, name_sentence},
      {[&] { return admin::link_discord(missing, e, "ann", "123").error().sentence(); },
       "that is not a Discord user id: 17 to 20 digits, nothing else"},
      {[&] { return admin::link_discord(missing, e, "an", "123456789012345678").error().sentence(); }, name_sentence},
      {[&] { return admin::unlink_discord(missing, e, "").error().sentence(); }, name_sentence},
      {[&] { return admin::list_upload_tokens(missing, e, "").error(); }, name_sentence},
      {[&] { return admin::revoke_upload_token(missing, e, "ann", "t 1").error(); }, "that is not a token id"},
      {[&] { return admin::revoke_upload_token(missing, e, "a", "t1").error(); }, name_sentence},
      {[&] { return admin::mint_sxcu(missing, e, " ").error(); }, name_sentence},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.sentence);
  // The program is really missing: a call that gets past its checks says so.
  EXPECT_EQ(admin::read_accounts(missing, e).error(), admin::AdminError::io("No such file or directory"));
  EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(AdminCalls, ThePasswordGoesToStandardInputOnly) {
  // Twelve bytes but eleven characters, since the letter after p takes two bytes. A trim, a
  // dropped newline or a count in characters would show in the comparisons below.
  const std::string password = " p\xc3\xa4ss word\n";  // sent exactly as typed, blanks and all
  const auto created = admin::create_account(server(), env(), "carl", Secret(password));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->line, "created account carl");
  ASSERT_TRUE(created->fresh);
  // The memory was not seeded, so the listing read after the creation holds carl alone, without a
  // Discord link.
  EXPECT_EQ(*created->fresh, (std::vector<AccountRow>{{"carl", std::nullopt}}));

  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["stdin_bytes"], password.size());
  EXPECT_EQ(calls[0]["stdin_digest"], fake_admin::digest(password));
  EXPECT_EQ(calls[1]["stdin_bytes"], 0);  // the listing after it gets nothing
  for (const auto& call : calls) {
    // dump() leaves UTF-8 bytes as they are but writes a newline as an escape, so the search uses
    // a piece of the password that holds neither blank nor newline.
    const auto seen = call["argv"].dump() + call["env"].dump();
    EXPECT_EQ(seen.find("p\xc3\xa4ss"), std::string::npos);
  }
  EXPECT_EQ(state()["accounts"][0]["password_digest"], fake_admin::digest(password));
}

TEST_F(AdminCalls, AFailingChildIsJudgedByItsExitCode) {
  seed();
  const auto e = env();
  const std::string user = "223456789012345678";
  // Blank error lines are skipped and the rest is trimmed: of "  " and " error: no such account "
  // only the second remains, without its outer blanks.
  fakes.set_scenario({{"admin", {{"users link", {{"stderr", {"  ", " error: no such account "}}, {"exit_code", 3}}}}}});
  EXPECT_EQ(admin::link_discord(server(), e, "ann", user).error().sentence(), "error: no such account");
  // With nothing on standard error there are no words to repeat, so the sentence is made from the
  // exit code. The "linked" on standard output does not turn the failure into a success.
  fakes.set_scenario({{"admin", {{"users link", {{"stdout", {"linked"}}, {"exit_code", 3}}}}}});
  EXPECT_EQ(admin::link_discord(server(), e, "ann", user).error().sentence(), "the command failed (exit 3)");
  // A listing is judged only after exit 0: what it printed before failing is not read.
  fakes.set_scenario({{"admin", {{"users", {{"stdout", {"1 ann clips=1 created=x"}}, {"exit_code", 1}}}}}});
  EXPECT_EQ(admin::read_accounts(server(), e).error(), admin::AdminError::failed("", 1));
  // Nothing at all, or garbage, is an empty listing, not a crash.
  fakes.set_scenario({{"admin", {{"users", {{"stdout", json::array()}}}}}});
  EXPECT_EQ(admin::read_accounts(server(), e).value(), std::vector<AccountRow>{});
  fakes.set_scenario({{"admin", {{"users", {{"invalid_utf8", true}, {"big_output", 300000}}}}}});
  // value() throws on a failed call, so the comparison also shows that unreadable output alone is
  // not an error.
  EXPECT_EQ(admin::read_accounts(server(), e).value(), std::vector<AccountRow>{});
  // A server that never ends is stopped at the limit.
  fakes.set_scenario({{"admin", {{"users", {{"run", "hang"}}}}}});
  // Calling run_whole directly lets the test pass its own limit. The 300 milliseconds keep the
  // wait short and are reported as 0.3 seconds.
  const auto hung = admin::run_whole(server(), e, {"admin", "users"}, std::nullopt, RunLimit{std::chrono::milliseconds(300)});
  EXPECT_EQ(hung.error(), admin::AdminError::io("tovlane-server did not finish within 0.3 seconds"));
}

// Nothing is seeded: ann exists only because the first call creates her, and the later answers
// depend on the steps before them, so the order matters.
TEST_F(AdminCalls, CallsBuildOnEachOtherInTheServersMemory) {
  with_pass();
  const auto e = env();
  const auto s = server();
  ASSERT_TRUE(admin::create_account(s, e, "ann", Secret("pw")));
  // The server's refusal of a taken name is said as the page says things.
  EXPECT_EQ(admin::create_account(s, e, " ann", Secret("pw")).error(), "an account named ann already exists");
  EXPECT_EQ(admin::link_discord(s, e, "ann", "123456789012345678").value(), "linked ann to 123456789012345678");
  EXPECT_EQ(admin::read_accounts(s, e).value(), (std::vector<AccountRow>{{"ann", "123456789012345678"}}));
  // The same binding is made twice. The answer changes from bound to rebound, which shows that the
  // first one was remembered.
  EXPECT_EQ(admin::bind_guild(s, e, "123456789012345", "ann", true).value(), "guild 123456789012345 bound to ann");
  EXPECT_EQ(admin::bind_guild(s, e, "123456789012345", "ann", true).value(), "guild 123456789012345 rebound to ann");

  const auto document = admin::mint_sxcu(s, e, "ann");
  ASSERT_TRUE(document) << document.error();
  EXPECT_NE(document->view().find("\"Authorization\": \"Bearer up_"), std::string::npos);
  const auto url = admin::mint_auto_url(s, e);
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->view().starts_with("https://box.tovlane.net/in/auto/up_")) << url->view();

  // The two mints above left one token each, listed in the order they were made: ShareX first,
  // autofetch second.
  const auto tokens = admin::list_upload_tokens(s, e, "ann").value();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].name, "ShareX");
  EXPECT_EQ(tokens[1].scopes, "autofetch");
  EXPECT_EQ(admin::revoke_upload_token(s, e, "ann", tokens[0].id).value(), "revoked " + tokens[0].id);
  EXPECT_EQ(admin::list_upload_tokens(s, e, "ann").value().size(), 1u);
  // The list was taken before the revocation, so the id can still be named here. Revoking it a
  // second time is an error.
  EXPECT_EQ(admin::revoke_upload_token(s, e, "ann", tokens[0].id).error(), "error: no such token: " + tokens[0].id);
  // Unlinking differs from revoking: the second time there is no link left, yet the call succeeds
  // and only its sentence changes.
  EXPECT_EQ(admin::unlink_discord(s, e, "ann").value(), "ann unlinked from 123456789012345678");
  EXPECT_EQ(admin::unlink_discord(s, e, "ann").value(), "ann: no Discord link");
}

// Accounts are needed even though the mint's output is scripted, because mint_auto_url lists the
// accounts first and stops when there are none.
TEST_F(AdminCalls, OnlyAUsableAutoUrlIsKept) {
  seed();
  const auto e = env();
  const std::string refused = "that did not come back as a Tovlane Auto URL; nothing was kept";
  struct Case {
    json stdout_lines;
    std::string result;  // the URL, or the refusal
  };
  // Accepted is one https line with a key after /in/auto/. Outer blanks and empty lines are
  // dropped, but a blank inside the key, plain http, a path without /in and no output at all are
  // refused. A URL broken over two lines is not joined, so the fifth case is refused too.
  const Case cases[] = {
      {{"https://box.tovlane.net/in/auto/k3y"}, "https://box.tovlane.net/in/auto/k3y"},
      {{"", "  https://box.tovlane.net/in/auto/k3y  ", ""}, "https://box.tovlane.net/in/auto/k3y"},
      {{"https://box.tovlane.net/in/auto/k 3y"}, refused},
      {{"http://box.tovlane.net/in/auto/k3y"}, refused},
      {{"https://box.tovlane.net/in/auto/", "k3y"}, refused},
      {{"https://box.tovlane.net/auto/k3y"}, refused},
      {json::array(), refused},
  };
  for (const auto& c : cases) {
    // Only the mint's answer is replaced; the listing before it still comes from the seeded
    // memory.
    fakes.set_scenario({{"admin", {{"tokens mint", {{"stdout", c.stdout_lines}}}}}});
    const auto url = admin::mint_auto_url(server(), e);
    EXPECT_EQ(url ? std::string(url->view()) : url.error(), c.result) << c.stdout_lines.dump();
  }
  // Empties the memory while the last scenario is still set. The error now names the missing
  // account, so that check comes before the mint's output is judged.
  std::ofstream(fakes.path(fake_admin::STATE_FILE)) << "{}";
  EXPECT_EQ(admin::mint_auto_url(server(), e).error(), "no account yet");
}

// The minted document is kept exactly as printed, keys the app does not read included.
TEST_F(AdminCalls, TheShareXDocumentIsKeptAsPrinted) {
  const std::string printed =
      "{\"Version\":\"16.1.0\",\"Name\":\"Tovlane\",\"DestinationType\":\"FileUploader\",\"RequestMethod\":\"POST\","
      "\"RequestURL\":\"https://box.tovlane.net/api/upload\",\"Headers\":{\"Authorization\":\"Bearer up_x\"},"
      "\"FileFormName\":\"file\",\"URL\":\"{json:url}\"}";
  fakes.set_scenario({{"admin", {{"tokens mint", {{"stdout", {printed}}}}}}});
  // The newline that ends the printed line is part of the expected text, so the document is passed
  // on untrimmed.
  EXPECT_EQ(admin::mint_sxcu(server(), env(), "ann").value().view(), printed + "\n");
  // Two documents in a row are not one JSON text, so the whole output is refused instead of the
  // first document being kept.
  fakes.set_scenario({{"admin", {{"tokens mint", {{"stdout", {printed, printed}}}}}}});
  EXPECT_EQ(admin::mint_sxcu(server(), env(), "ann").error(), "that did not come back as a ShareX file; nothing was saved");
}

}  // namespace
