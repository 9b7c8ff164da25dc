// The providers' answer texts and the checks on what comes back: tables of
// inputs with the exact text or verdict each must give.
#include <gtest/gtest.h>

#include <string>

#include "storage/providers/http.hpp"

using namespace tovlane;
using json = nlohmann::json;

TEST(TidyErrorText, CollapsesWhiteSpaceAndCutsAt160Characters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string long_ascii(300, 'e');
  // 170 two-byte characters: the cut counts characters, not bytes.
  std::string long_utf8;
  for (int i = 0; i < 170; ++i) long_utf8 += "\xC3\xA9";
  std::string cut_utf8;
  for (int i = 0; i < 160; ++i) cut_utf8 += "\xC3\xA9";
  // A text within the limit gets no ellipsis; a longer one is cut to at most 160 characters, and
  // the ellipsis comes on top. With 157 letters and " tvp_" the text has 162 characters, so the
  // cut leaves " tv"; that fragment and the blank before it go, and the 157 letters remain.
  const Case cases[] = {
      {"  bad\n\n request \t  here\r\n", "bad request here"},
      {"a\u00A0\u2003b", "a b"},  // Unicode blanks are white space too
      {"", ""},
      {" \n\t ", ""},
      // The last "e" at the cut could begin a bearer token ("eyJ…"): it goes.
      {long_ascii, std::string(159, 'e') + "\u2026"},
      {std::string(160, 'e'), std::string(160, 'e')},
      {long_utf8, cut_utf8 + "\u2026"},
      // No start of a token is left at the cut, where redaction could no
      // longer tell it from a word.
      {std::string(149, 'a') + " tvp_" + std::string(40, 'A'), std::string(149, 'a') + "\u2026"},
      {std::string(140, 'a') + " Bearer eyJ" + std::string(40, 'A'), std::string(140, 'a') + " Bearer\u2026"},
      {std::string(157, 'a') + " tvp_", std::string(157, 'a') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_error_text(c.in), c.out) << c.in;
}

TEST(ApiErrorText, PrefersErrorMessagesThenMessageThenTheStatus) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<json> parsed;
    std::string body;
    std::string out;
  };
  // Texts in "errors" are joined with "; ", and an entry whose message is not a string, such as 7,
  // is skipped. If no text is left there, "message" is used, and if that is blank the status is.
  const Case cases[] = {
      {"two errors joined", 400,
       json{{"errors", {{{"code", 1}, {"message", "a"}}, {{"message", 7}}, {{"message", "b"}}}}}, "", "a; b"},
      {"errors without texts fall to message", 403, json{{"errors", {{{"code", 9}}}}, {"message", " no  way "}}, "",
       "no way"},
      {"a message of blanks gives the status", 401, json{{"message", "   "}}, "", "Backblaze answered 401"},
      {"JSON that says nothing", 500, json::array(), "", "Backblaze answered 500"},
      {"plain text body, tidied", 502, std::nullopt, "<html>\n  Bad   Gateway\n</html>", "<html> Bad Gateway </html>"},
      {"blank body", 503, std::nullopt, " \n", "Backblaze answered 503"},
      // A successful answer's body is never echoed: it may hold what was just made.
      {"2xx that is not JSON", 200, std::nullopt, "K004-new-secret-key",
       "Backblaze answered 200 with an answer that is not JSON"},
  };
  for (const auto& c : cases) {
    // Null stands for a body that did not parse, the case where the body's own text can be shown.
    // An empty JSON array did parse, so it gives the status sentence instead.
    const json* parsed = c.parsed ? &*c.parsed : nullptr;
    EXPECT_EQ(api_error_text("Backblaze", c.status, parsed, c.body), c.out) << c.name;
  }
}

TEST(ReturnedValues, IdentifiersAndHttpsAddressesAreCheckedStrictly) {
  struct Id {
    json value;
    std::optional<std::string> out;
  };
  // Blanks around an identifier are trimmed before the check; then 64 ASCII letters pass and 65 do
  // not. The number 42 is refused, not turned into text.
  const Id ids[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {"abc-def", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"  a1B2 \n", "a1B2"},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : ids) EXPECT_EQ(api_identifier(c.value), c.out) << c.value.dump();

  // The id is trimmed here as well. A null pointer or an answer that is no object gives no
  // identifier, so a caller need not test for either first.
  const json with_id = {{"id", " 7f3a "}, {"name", "x"}};
  EXPECT_EQ(member_id(&with_id), "7f3a");
  const json not_object = json::array({"id"});
  EXPECT_EQ(member_id(&not_object), std::nullopt);
  EXPECT_EQ(member_id(nullptr), std::nullopt);

  // An entry without a text "name" is skipped and does not fail the list: five entries give two
  // names, in the order of the answer.
  EXPECT_EQ(account_names(json::parse(R"([{"name":"A"},{"name":3},{"id":"x"},"B",{"name":"C"}])")),
            (std::vector<std::string>{"A", "C"}));

  struct Url {
    std::string text;
    bool https;
  };
  // The prefix is matched as written, without trimming or case folding, and at least one character
  // must follow it.
  const Url urls[] = {{"https://", false}, {"https://x", true}, {"HTTPS://x", false},
                      {"http://x", false}, {" https://x", false}, {"", false}};
  for (const auto& c : urls) EXPECT_EQ(is_https_url(c.text), c.https) << c.text;
}

TEST(Sha256Hex, IsTheStandardDigestInLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ProviderCall, AValueThatIsNotOneHeaderIsNeverSent) {
  ProviderClient client;
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte: that value has 14 characters, while a plain C string would
  // end after "Bearer abc" and look like a valid header.
  for (const std::string_view bad : {"Bearer abc\ndef"sv, "Bearer abc\0def"sv, "Bearer a\rb"sv, "x\x7f"sv}) {
    ProviderRequest r;
    r.url = "https://127.0.0.1:1/never";  // nothing listens: a sent request would fail otherwise
    r.authorization = Secret(bad);
    const auto reply = provider_call(client, std::move(r));
    ASSERT_FALSE(reply);
    // The exact text is compared because a failed connection would give an error too.
    EXPECT_EQ(reply.error(), "the pasted value is not one header");
  }
}

TEST(ProviderClientBuild, RefusesACertificateFileThatCannotBeRead) {
  ProviderHosts hosts;
  // An unreadable file fails the build itself, before there is a client to send with; default
  // hosts still build.
  hosts.ca_file = "/nonexistent/ca.pem";
  const auto client = ProviderClient::build(hosts, std::chrono::seconds(30));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "the certificate file /nonexistent/ca.pem cannot be read");
  EXPECT_TRUE(ProviderClient::build(ProviderHosts{}, std::chrono::seconds(30)));
}
