// What the app reads out of the server's admin answers: account and token
// listings, the owner's link word, the bind word, who may register, and the
// ShareX document's shape. Bad lines are skipped, never trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/accounts.hpp"
#include "admin/capture.hpp"
#include "admin/discord.hpp"
#include "admin/tokens.hpp"

using namespace tovlane;

namespace {

// nullopt stands for no link, whether the listing says "-" or leaves the field out. An empty
// string is a different result: the field was there with nothing after it.
AccountRow row(std::string name, std::optional<std::string> discord = std::nullopt) {
  return AccountRow{std::move(name), std::move(discord)};
}

// A row needs an id, a valid name, and both clips= and created=, in either order and even with
// empty values; discord= is optional and the last one wins. The column heading needs no special
// case, since it has neither field.
TEST(AccountListing, LineGrammar) {
  struct Case {
    std::string listing;
    std::vector<AccountRow> rows;
  };
  // Some literals are split because a hex escape would swallow a following letter such as the a of
  // ann or the c of clips. The row with a NUL byte gives its length, 23 + 1 + 23 = 47, because the
  // text would otherwise end at that byte. A no-break space and an em space separate words like
  // plain ones.
  const Case cases[] = {
      {"7 ann clips=3 created=2024-01-01 discord=123456789012345678", {row("ann", "123456789012345678")}},
      {"8 bob clips=0 created=x discord=-", {row("bob")}},
      {"9 carl clips=1", {}},
      {"10 -dan clips=1 created=x", {}},
      {"ID NAME CLIPS", {}},
      {"7 ann clips=1 created=x discord=1 discord=2", {row("ann", "2")}},
      {"7 ann clips=1 created=x discord=", {row("ann", "")}},
      {"ann", {}},
      {"", {}},
      {"x _e created= clips= note", {row("_e")}},
      {"ID NAME\r\n1 ann clips=1 created=x\r\n2 bob created=y clips=2 discord=99\n",
       {row("ann"), row("bob", "99")}},
      {"1\xc2\xa0" "ann\xe2\x80\x83" "clips=1 created=x", {row("ann")}},
      // Overlong, binary and undecodable lines are skipped; the good ones stay.
      {"1 ann clips=1 created=x " + std::string(5000, 'z') + "\n2 bob clips=1 created=x", {row("bob")}},
      {std::string("1 a\0b clips=1 created=x\n2 bob clips=1 created=x", 47), {row("bob")}},
      {"1 a\xef\xbf\xbd clips=1 created=x\n2 bob clips=1 created=x", {row("bob")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_accounts(c.listing), c.rows) << c.listing;
}

// A known answer is cut down to its word; anything else comes back whole but trimmed. "ann
// unlinked" lacks the "from" part and "Linked ann" has the wrong case, so both stay as they are.
TEST(AccountListing, OwnerSaidWord) {
  struct Case {
    const char* answer;
    const char* word;
  };
  for (const auto& [answer, word] : {
           Case{"linked ann to 123456789012345678", "linked"},
           Case{"  ann unlinked from 123456789012345678 \n", "unlinked"},
           Case{"ann: no Discord link", "no Discord link"},
           Case{": no Discord link", "no Discord link"},
           Case{"ann unlinked", "ann unlinked"},
           Case{"Linked ann", "Linked ann"},
           Case{" ok ", "ok"},
       }) {
    EXPECT_EQ(owner_said_word(answer), word) << answer;
  }
}

// The second word must begin with lower-case up_, though nothing need follow it, and the id takes
// no hyphen. Missing fields become empty strings, except the last use, which becomes "never".
TEST(TokenListing, LineGrammar) {
  struct Case {
    std::string listing;
    std::vector<TokenRow> rows;
  };
  // The fields are looked for independently in the whole line. In t3 the unclosed quote runs to
  // the end, so its name contains "scopes=a" while the scopes are still read as "a". In t5 the
  // first "name=" is the one inside "rename=", so the name is x.
  const Case cases[] = {
      {"t1 up_abc name=\"my phone\" scopes=upload created=2024-05-01",
       {{"t1", "my phone", "upload", "2024-05-01", "never"}}},
      {"t2 up_ name=phone2 scopes=", {{"t2", "phone2", "", "", "never"}}},
      {"t3 up_x name=\"never closed scopes=a", {{"t3", "never closed scopes=a", "a", "", "never"}}},
      {"t4 up_x scopes=a last_used=2024-06-01", {{"t4", "", "a", "", "2024-06-01"}}},
      {"t5 up_x rename=x name=y", {{"t5", "x", "", "", "never"}}},
      {"t6 up_x name=", {{"t6", "", "", "", "never"}}},
      {"t7 up_x name=\xc2\xa0spaced", {{"t7", "spaced", "", "", "never"}}},
      {"t8 UP_x name=a", {}},
      {"t-8 up_x name=a", {}},
      {"t9 u_x", {}},
      {"t9", {}},
      {"ID PREFIX NAME\nt1 up_a name=a\nt2 up_b name=b\r\n", {{"t1", "a", "", "", "never"}, {"t2", "b", "", "", "never"}}},
      {"t1 up_a name=\"" + std::string(5000, 'n') + "\"\nt2 up_b", {{"t2", "", "", "", "never"}}},
      {"t1 up_a name=\"bell\a\"\nt2 up_b", {{"t2", "", "", "", "never"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tokens(c.listing), c.rows) << c.listing;
}

// The bind word is taken from an answer of the full form, with an id of 15 digits here and "to"
// plus a name. With the id 12, a capital B or no name, the trimmed line is returned instead.
TEST(DiscordAnswers, BoundWordAndRegistrationChoice) {
  struct Bound {
    const char* line;
    const char* word;
  };
  for (const auto& [line, word] : {
           Bound{"guild 123456789012345 rebound to ann", "rebound"},
           Bound{"guild 123456789012345 bound to ann\n", "bound"},
           Bound{"ok", "ok"},
           Bound{"guild 12 bound to ann", "guild 12 bound to ann"},
           Bound{"  guild 123456789012345 Bound to ann ", "guild 123456789012345 Bound to ann"},
           Bound{"guild 123456789012345 bound", "guild 123456789012345 bound"},
       }) {
    EXPECT_EQ(bound_word(line), word) << line;
  }

  const std::string role18(18, '5');
  struct Choice {
    std::string mode, role;
    std::expected<RegistrationChoice, std::string> result;
  };
  const std::string not_a_role = "that is not a Discord role id: 17 to 20 digits, nothing else";
  const std::string not_a_choice = "that is not a choice of who may register";
  // The mode is trimmed but its case counts. The role id is checked for "role" alone; with "open"
  // even a valid one is dropped, so the result carries an empty role.
  const Choice choices[] = {
      {" role ", "123", std::unexpected(not_a_role)},
      {"role", " " + role18 + " ", RegistrationChoice{"role", role18}},
      {"open", role18, RegistrationChoice{"open", ""}},
      {" members", "", RegistrationChoice{"members", ""}},
      {"closed", "", RegistrationChoice{"closed", ""}},
      {"Open", "", std::unexpected(not_a_choice)},
      {"", "", std::unexpected(not_a_choice)},
  };
  for (const auto& c : choices) EXPECT_EQ(registration_choice(c.mode, c.role), c.result) << c.mode;
}

// The server's document, with one field replaced (or, with an empty value, left out).
std::string sxcu(const std::string& field = "", const std::string& json_value = "", const std::string& extra = "") {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Version", "\"16.1.0\""},
      {"Name", "\"Tovlane\""},
      {"DestinationType", "\"FileUploader\""},
      {"RequestMethod", "\"POST\""},
      {"RequestURL", "\"https://box.tovlane.net/api/upload\""},
      {"Headers", "{\"Authorization\": \"Bearer up_secret\"}"},
      {"FileFormName", "\"file\""},
  };
  std::string doc = "{";
  for (const auto& [name, value] : fields) {
    const std::string v = name == field ? json_value : value;
    if (v.empty()) continue;
    // The comma depends on what is already written, not on the position in the list, so leaving
    // out the first field still gives valid JSON.
    doc += (doc.size() > 1 ? ", " : "") + ("\"" + name + "\": " + v);
  }
  return doc + extra + "}";
}

TEST(SxcuDocument, AcceptedOnlyInItsShape) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The sxcu() rows with a replaced field change just that one, so the refusal is due to it.
  // Unknown keys may hold anything, but the known ones are strict: Name and Authorization match by
  // case, header values must be strings, Version must be a string that is not empty, and a
  // repeated key is refused inside Headers too. White space around the document is allowed, other
  // text is not.
  const Case cases[] = {
      {sxcu(), true},
      {"\n  " + sxcu() + "\r\n", true},
      {sxcu("", "", ", \"Body\": \"MultipartFormData\", \"Arguments\": {\"x\": [1, {\"y\": null}]}"), true},
      {sxcu("Name", "\"tovlane\""), false},
      {sxcu("RequestMethod", "\"post\""), false},
      {sxcu("RequestURL", "\"https://box/api/upload/\""), false},
      {sxcu("Headers", "{\"authorization\": \"Bearer x\"}"), false},
      {sxcu("Headers", "{\"Authorization\": 7}"), false},
      {sxcu("Headers", "{\"Authorization\": \"a\", \"X\": {\"y\": \"z\"}}"), false},
      {sxcu("Headers", "[\"Authorization\"]"), false},
      {sxcu("Version", "\"\""), false},
      {sxcu("Version", "16"), false},
      {sxcu("FileFormName", ""), false},
      {sxcu("DestinationType", "\"ImageUploader\""), false},
      {sxcu("", "", ", \"Name\": \"Tovlane\""), false},                     // a key given twice
      {sxcu("Headers", "{\"Authorization\": \"a\", \"Authorization\": \"b\"}"), false},
      {sxcu() + "\n" + sxcu(), false},
      {sxcu() + " x", false},
      {"[" + sxcu() + "]", false},
      {"\"Tovlane\"", false},
      {"", false},
      {"{\"Version\": \"1\", \"Name\": \"Tovlane\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sxcu_document(c.text), c.ok) << c.text;
}

}  // namespace
