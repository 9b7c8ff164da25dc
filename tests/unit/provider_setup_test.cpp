// The Cloudflare and Backblaze B2 conversations against the providers'
// stand-in: the exact requests in order, what is made at the provider, every
// refusal with its sentence, the transport's failures, and no secret in the
// stand-in's records.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/provider_stand_in.hpp"
#include "storage/providers/bootstrap.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The expected request bodies and log lines below spell this name out as literals, so a new value
// has to be changed there too.
constexpr std::string_view BUCKET = "tovlane-k3x9q2";
const std::string CF_ACCOUNT = "9a7806061c88ada191ed06f989cc3dac";
const std::string CF_PASTED = "cfPastedToken-4f1e9d2b7c";
const std::string CF_PASTED_ID = "ed17574386854bf78a67040be0a770b0";
const std::string B2_KEY_ID = "000a1b2c3d4e5f60000000001";
const std::string B2_KEY = "K000pastedSecretKeyValue";

std::string auth_hash(std::string_view value) { return "sha256:" + sha256_hex(value); }

// The encoded length counts the closing zero byte that libsodium writes, and pop_back drops it
// again. For "abc" the buffer has 5 characters and the result is the 4 of "YWJj".
std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// What the conversation reported, in order.
struct Reports {
  // Steps and log lines share one list, so a test can check how they interleave. The list grows
  // over several runs until a test clears it.
  std::vector<std::string> seen;
  // Both callbacks hold this object's address, so it must stay in place and outlive the
  // conversation that uses them. The fixture's member does.
  SetupCallbacks callbacks() {
    return {[this](int step) { seen.push_back("step " + std::to_string(step)); },
            [this](std::string_view line) { seen.emplace_back(line); }};
  }
};

// Cloudflare's envelope for a success. Rows that need a failed or incomplete envelope write it out
// by hand.
json cf_ok(const json& result) { return {{"success", true}, {"errors", json::array()}, {"result", result}}; }
// The body is dumped to text here, so it is valid JSON. Rows that need HTML or plain text build
// the reply object themselves.
json answer(int status, const json& body) { return {{"status", status}, {"body", body.dump()}}; }

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stand_in.running()) GTEST_SKIP() << stand_in.why_not();
    stand_in.seed(seed());
    client.hosts = stand_in.hosts();
    client.timeout = 3s;
  }

  // A completed set-up makes the bucket and usually deletes the pasted credential, so a test seeds
  // again before the next run. The default capabilities include deleteKeys; tests of a weaker key
  // pass their own list.
  static json seed(std::vector<std::string> b2_caps = {"listBuckets", "writeBuckets", "writeKeys", "deleteKeys"}) {
    return {{"cloudflare",
             {{"accounts", {{{"id", CF_ACCOUNT}, {"name", "Main"}}}},
              {"tokens", {{{"id", CF_PASTED_ID}, {"value", CF_PASTED}}}}}},
            {"b2",
             {{"keys", {{{"keyId", B2_KEY_ID}, {"key", B2_KEY}, {"accountId", "b2acct7"}, {"capabilities", b2_caps}}}},
              {"s3ApiUrl", "https://s3.eu-central-003.backblazeb2.test/"}}}};
  }

  // "METHOD target" of every request so far, the target exactly as the
  // request line carried it (the stand-in's path has a "//" folded).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : stand_in.requests()) {
      out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    }
    return out;
  }

  // These two run a whole conversation with the fixture's client and reports. The defaults are the
  // seeded credentials, so a test passes arguments just to vary the pasted value.
  Bootstrap r2(std::string_view token = CF_PASTED) { return bootstrap_r2(client, token, BUCKET, reports.callbacks()); }
  Bootstrap b2(std::string_view key_id = B2_KEY_ID, std::string_view key = B2_KEY) {
    return bootstrap_b2(client, key_id, key, BUCKET, reports.callbacks());
  }

  // GoogleTest builds a new fixture for each test, so changed client settings, scripted answers
  // and reports do not reach the next one.
  fake::ProviderStandIn stand_in;
  ProviderClient client;
  Reports reports;
};

// A failed ASSERT leaves this helper but not the calling test, so a table goes on with its next
// row. It also guards error(), which is read after the result is known to be a failure. The name
// tells which row failed.
void expect_failure(const Bootstrap& made, SetupError::Kind kind, const std::string& text, const std::string& name) {
  ASSERT_FALSE(made) << name;
  EXPECT_EQ(made.error().kind, kind) << name;
  EXPECT_EQ(made.error().text, text) << name;
}

}  // namespace

// Each answer feeds a later request: the account id goes into the bucket's path and the token's
// resource, and the permission group's id into the token's policy. The verify call is needed
// because the pasted text is the token's value, while the delete path takes its id.
TEST_F(Providers, CloudflareMakesAPrivateBucketAndAKeyForItAloneThenDeletesThePastedToken) {
  const auto made = r2("  " + CF_PASTED + " \n");
  ASSERT_TRUE(made) << made.error().text;

  const std::string v4 = "/client/v4";
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + v4 + "/accounts",
                                               "POST " + v4 + "/accounts/" + CF_ACCOUNT + "/r2/buckets",
                                               "GET " + v4 + "/user/tokens/permission_groups",
                                               "POST " + v4 + "/user/tokens", "GET " + v4 + "/user/tokens/verify",
                                               "DELETE " + v4 + "/user/tokens/" + CF_PASTED_ID}));
  const auto requests = stand_in.requests();
  // The pasted token authorises its own deletion as well, so that request has to come last. A
  // missing content-type reads as an empty text, which lets one comparison cover requests with and
  // without a body.
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["authorization"], auth_hash("Bearer " + CF_PASTED)) << r.dump();  // trimmed
    const bool has_body = r["method"] == "POST";
    EXPECT_EQ(r["headers"].value("content-type", ""), has_body ? "application/json" : "") << r.dump();
  }
  EXPECT_EQ(requests[1]["body"], R"({"name":"tovlane-k3x9q2"})");
  // Bodies are compared as text, so the order of the members counts too. The resource key joins
  // the account id, "_default_" and the bucket name, which ties the token to this one bucket.
  EXPECT_EQ(requests[3]["body"],
            R"({"name":"tovlane-k3x9q2","policies":[{"effect":"allow","resources":{"com.cloudflare.edge.r2.bucket.)" +
                CF_ACCOUNT + R"(_default_tovlane-k3x9q2":"*"},"permission_groups":[{"id":"2efd5506f9c8494dacb1fa10a3e7d5b6"}]}]})");

  // At the provider: the bucket is private, the pasted token is gone, the new one remains.
  const json state = stand_in.state()["cloudflare"];
  EXPECT_EQ(state["buckets"][CF_ACCOUNT], json::parse(R"([{"name":"tovlane-k3x9q2","public":false}])"));
  // One token left means both that the pasted one is gone and that a new one was made. The count
  // is asserted first because the next line takes element 0.
  ASSERT_EQ(state["tokens"].size(), 1u);
  const json& token = state["tokens"][0];

  EXPECT_EQ(made->provider, "r2");
  EXPECT_EQ(made->endpoint, "https://" + CF_ACCOUNT + ".r2.stand-in.test");
  EXPECT_EQ(made->bucket, BUCKET);
  // The S3 key pair is derived from the new token: its id is the access key id, and the SHA-256 of
  // its value in hex is the secret key.
  EXPECT_EQ(made->access_key_id.view(), token["id"].get<std::string>());
  // The value exactly as answered, hashed.
  EXPECT_EQ(made->secret_key.view(), sha256_hex(token["value"].get<std::string>()));
  EXPECT_EQ(made->deleted.kind, DeleteOutcome::Kind::Deleted);
  // Each step is announced before its work, and its log line follows once the work is done. The
  // deletion has a log line but no step of its own.
  EXPECT_EQ(reports.seen, (std::vector<std::string>{"step 0", "storage: set up: the bucket tovlane-k3x9q2 was made",
                                                    "step 1", "storage: set up: a key for that bucket alone was made",
                                                    "storage: set up: the pasted token was deleted"}));
  // Neither token travels or is kept in the clear in the records.
  const auto records = stand_in.records_text();
  // Both values are searched for in the whole text of the records, so a leak in a path, header or
  // body would be found alike.
  EXPECT_EQ(records.find(CF_PASTED), std::string::npos);
  EXPECT_EQ(records.find(token["value"].get<std::string>()), std::string::npos);

  // The secret key is the hash of the value exactly as answered, blanks and all.
  stand_in.seed(seed());
  // The pasted token is trimmed but the answered value must not be: hashing it without the leading
  // space and the tab would give another secret key.
  const std::string spaced = " tokValue-with-blanks\t";
  stand_in.answer("POST /client/v4/user/tokens", answer(200, cf_ok({{"id", "newTok1"}, {"value", spaced}})));
  const auto blanks = r2();
  ASSERT_TRUE(blanks) << blanks.error().text;
  EXPECT_EQ(blanks->secret_key.view(), sha256_hex(spaced));
}

// A provider that quotes a secret back (the pasted credential, or one it has
// answered since) never has it repeated in a refusal, an unanswered text, or
// the pasted credential's deletion outcome and its log line.
TEST_F(Providers, NoTextRepeatsASecretTheProviderQuotesBack) {
  using K = SetupError::Kind;
  // Shows that secrets are replaced before the text is cut. 150 letters and a space make 151
  // characters, which leaves room for 9 of the 10 in "(redacted)" before the ellipsis. Cutting
  // first would leave the first 9 characters of the key, which no longer match the whole secret.
  const std::string long_words(150, 'w');
  struct Case {
    const char* name;
    std::string route;
    json reply;
    std::string text;
  };
  // The rows cover a message that quotes both the key and its id, one that meets the length limit,
  // and a body taken as plain text because it is not JSON.
  const Case b2_cases[] = {
      {"the pasted key and its id in a 401", "GET /b2api/v3/b2_authorize_account",
       answer(401, {{"status", 401}, {"message", "bad key " + B2_KEY + " for " + B2_KEY_ID}}),
       "bad key (redacted) for (redacted)"},
      {"the pasted key where the text is cut", "GET /b2api/v3/b2_authorize_account",
       answer(401, {{"message", long_words + " " + B2_KEY}}), long_words + " (redacted\u2026"},
      {"the pasted key in a body that is not JSON", "GET /b2api/v3/b2_authorize_account",
       {{"status", 400}, {"body", "<p>key " + B2_KEY + "</p>"}}, "<p>key (redacted)</p>"},
  };
  for (const auto& c : b2_cases) {
    stand_in.seed(seed());
    stand_in.answer(c.route, c.reply);
    expect_failure(b2(), K::Refused, c.text, c.name);
  }

  stand_in.seed(seed());
  // The token is pasted with blanks around it but quoted back without them, so the replacement has
  // to look for the trimmed value.
  stand_in.answer("GET /client/v4/accounts",
                  answer(403, {{"success", false}, {"errors", {{{"message", "token " + CF_PASTED + " is invalid"}}}}}));
  expect_failure(r2(" " + CF_PASTED + " "), K::Refused, "token (redacted) is invalid", "the pasted token");

  // The new key pair, quoted back by the refusal to delete the pasted key.
  stand_in.seed(seed());
  // Both routes are scripted together: the fixed answer to the key's creation makes the new pair
  // known beforehand, so the refused deletion can quote it. These secrets come from an answer, not
  // from the person who pasted the key.
  stand_in.script({{"routes",
                    {{"POST /b2api/v3/b2_create_key",
                      answer(200, {{"applicationKeyId", "0004newKeyId"}, {"applicationKey", "K004newSecretKey"}})},
                     {"POST /b2api/v3/b2_delete_key",
                      answer(400, {{"message", "in use by 0004newKeyId / K004newSecretKey"}})}}}});
  reports.seen.clear();
  const auto made = b2();
  // The set-up still succeeds, because the bucket and the new key exist by the time the deletion
  // is refused.
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->deleted.kind, DeleteOutcome::Kind::Refused);
  EXPECT_EQ(made->deleted.text, "in use by (redacted) / (redacted)");
  EXPECT_EQ(reports.seen.back(), "storage: set up: the pasted key was not deleted: in use by (redacted) / (redacted)");
}

TEST_F(Providers, CloudflareRefusalsEndTheTalkWithTheirSentence) {
  const std::string v4 = "/client/v4";
  const std::string groups = "GET " + v4 + "/user/tokens/permission_groups";
  const std::string tokens = "POST " + v4 + "/user/tokens";
  const std::string accounts = "GET " + v4 + "/accounts";
  // A null argument leaves "scopes" out altogether, which is accepted further down, while a list
  // that names another scope is refused.
  const auto write_group = [](json scopes) {
    json g = {{"id", "abc123"}, {"name", "Workers R2 Storage Bucket Item Write"}};
    if (!scopes.is_null()) g["scopes"] = scopes;
    return g;
  };
  struct Case {
    const char* name;
    std::string route;
    json reply;
    std::string text;
    std::size_t requests;  // how far the talk went
  };
  using K = SetupError::Kind;
  // A 200 is not enough for success: "success" must be there and true, or the answer counts as a
  // refusal. Of three accounts the one without a name is left out of the sentence, which gives "A,
  // B". A redirect is treated as the final answer with its status 302.
  const Case cases[] = {
      {"no account", accounts, answer(200, cf_ok(json::array())), "Cloudflare has no account for this token", 1},
      {"result not a list", accounts, answer(200, cf_ok(json::object())), "Cloudflare has no account for this token", 1},
      {"several accounts", accounts,
       answer(200, cf_ok({{{"id", "a1"}, {"name", "A"}}, {{"id", "b2"}, {"name", "B"}}, {{"id", "c3"}}})),
       "this token reaches several accounts: A, B", 1},
      {"account id of 65", accounts, answer(200, cf_ok({{{"id", std::string(65, 'a')}}})),
       "Cloudflare's answer had no account id", 1},
      {"account id with a dash", accounts, answer(200, cf_ok({{{"id", "ab-cd"}}})),
       "Cloudflare's answer had no account id", 1},
      {"errors of a 403", accounts,
       answer(403, {{"success", false}, {"errors", {{{"message", "Authentication error"}}, {{"message", "b"}}}}}),
       "Authentication error; b", 1},
      {"success false with a 200", accounts, answer(200, {{"success", false}, {"errors", {{{"message", "nope"}}}}}),
       "nope", 1},
      {"success missing", accounts, answer(200, {{"result", json::array()}}), "Cloudflare answered 200", 1},
      {"HTML of a 502", accounts, {{"status", 502}, {"body", "<html>\n<body>Bad   gateway</body>\n</html>"}},
       "<html> <body>Bad gateway</body> </html>", 1},
      {"a 200 that is not JSON", accounts, {{"status", 200}, {"body", "hello"}},
       "Cloudflare answered 200 with an answer that is not JSON", 1},
      {"a redirect is not followed", accounts, {{"redirect", "https://127.0.0.1:1/elsewhere"}},
       "Cloudflare answered 302", 1},
      {"no write group", groups, answer(200, cf_ok({{{"id", "x1"}, {"name", "Zone Read"}}})),
       "Cloudflare did not list the R2 bucket permission", 3},
      {"write group of another scope", groups, answer(200, cf_ok(json::array({write_group({"com.cloudflare.api.account"})}))),
       "Cloudflare did not list the R2 bucket permission", 3},
      {"write group without an id", groups,
       answer(200, cf_ok({{{"name", "Workers R2 Storage Bucket Item Write"}, {"scopes", json::array()}}})),
       "Cloudflare did not list the R2 bucket permission", 3},
      {"token without id", tokens, answer(200, cf_ok({{"value", "v"}})), "Cloudflare's answer had no token id", 4},
      {"token without value", tokens, answer(200, cf_ok({{"id", "t1"}, {"value", 5}})),
       "Cloudflare's answer had no token value", 4},
      {"token of an empty value", tokens, answer(200, cf_ok({{"id", "t1"}, {"value", ""}})),
       "Cloudflare's answer had no token value", 4},
  };
  for (const auto& c : cases) {
    // Without this the requests of earlier rows would add up and the count below would not be that
    // of one run.
    std::filesystem::remove(stand_in.dir() + "/requests.jsonl");
    stand_in.seed(seed());
    stand_in.answer(c.route, c.reply);
    expect_failure(r2(), K::Refused, c.text, c.name);
    EXPECT_EQ(calls().size(), c.requests) << c.name;
  }

  // A bucket of that name already there: the provider's own words.
  stand_in.script(json::object());
  json taken = seed();
  taken["cloudflare"]["buckets"][CF_ACCOUNT] = {{{"name", BUCKET}, {"public", false}}};
  stand_in.seed(taken);
  expect_failure(r2(), K::Refused, "The bucket you tried to create already exists, and you own it.", "taken name");

  // A write group without scopes is accepted.
  std::filesystem::remove(stand_in.dir() + "/requests.jsonl");
  stand_in.seed(seed());
  stand_in.answer(groups, answer(200, cf_ok(json::array({write_group(nullptr)}))));
  const auto made = r2();
  ASSERT_TRUE(made) << made.error().text;
  // Index 3 is the fourth request, the token's creation. Finding abc123 there shows that the id of
  // the listed group was used.
  EXPECT_NE(stand_in.requests().at(3)["body"].get<std::string>().find(R"("permission_groups":[{"id":"abc123"}])"),
            std::string::npos);
}

// The deletion comes after the bucket and the new key are made, so a failure there is reported in
// the result and the log while the set-up still succeeds.
TEST_F(Providers, ThePastedTokensDeletionNeverFailsTheSetUp) {
  const std::string verify = "GET /client/v4/user/tokens/verify";
  struct Case {
    const char* name;
    std::string route;
    json reply;
    DeleteOutcome::Kind kind;
    std::string text;
  };
  // Refused means that the provider answered but did not give what was needed, even with a 200
  // that has no id. NotDone stands for no answer at all. The first three rows fail while looking
  // up the id, the last one at the deletion itself.
  const Case cases[] = {
      {"verify refused", verify, answer(401, {{"success", false}, {"errors", {{{"message", "Invalid API Token"}}}}}),
       DeleteOutcome::Kind::Refused, "Invalid API Token"},
      {"verify without id", verify, answer(200, cf_ok({{"status", "active"}})), DeleteOutcome::Kind::Refused,
       "Cloudflare's answer had no token id"},
      {"verify unanswered", verify, {{"hang", true}}, DeleteOutcome::Kind::NotDone,
       "127.0.0.1:" + std::to_string(stand_in.port()) + " did not answer within 3 seconds"},
      {"delete refused", "DELETE /client/v4/user/tokens/" + CF_PASTED_ID,
       answer(403, {{"success", false}, {"errors", {{{"message", "not allowed"}}}}}), DeleteOutcome::Kind::Refused,
       "not allowed"},
  };
  for (const auto& c : cases) {
    stand_in.seed(seed());
    stand_in.answer(c.route, c.reply);
    // Clearing makes sure that the last line read below was reported by this row and not left over
    // from the one before.
    reports.seen.clear();
    const auto made = r2();
    ASSERT_TRUE(made) << c.name << ": " << made.error().text;
    EXPECT_EQ(made->deleted.kind, c.kind) << c.name;
    EXPECT_EQ(made->deleted.text, c.text) << c.name;
    EXPECT_EQ(reports.seen.back(), "storage: set up: the pasted token was not deleted: " + c.text) << c.name;
  }
}

// Unanswered marks a failure without a usable answer from the provider, in contrast to Refused.
// The cases share one client, so a setting changed for one is put back before the next.
TEST_F(Providers, TransportFailuresAreUnanswered) {
  using K = SetupError::Kind;
  const std::string host = "127.0.0.1:" + std::to_string(stand_in.port());
  const std::string accounts = "GET /client/v4/accounts";

  // The request is accepted but gets no reply, so this case takes the client's full 3 seconds.
  stand_in.answer(accounts, {{"hang", true}});
  expect_failure(r2(), K::Unanswered, host + " did not answer within 3 seconds", "hang");

  // The reply of 5000 bytes is well over this limit of 1000, and the limit is what the sentence
  // names.
  client.max_reply_bytes = 1000;
  stand_in.answer(accounts, {{"size", 5000}});
  expect_failure(r2(), K::Unanswered, "the answer from " + host + " is larger than 1000 bytes", "oversized");
  // The default is read from a new client, so this line stays right if the default changes.
  client.max_reply_bytes = ProviderClient{}.max_reply_bytes;

  // A certificate the trusted CA did not sign.
  const std::string other = stand_in.dir() + "/other-ca";
  ASSERT_EQ(fake::HttpsStandIn::make_test_ca(other), "");
  client.hosts.ca_file = other + "/ca.pem";
  // With no scripted fault left, the failure below can come from the certificate check alone.
  stand_in.script(json::object());
  const auto refused = r2();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Unanswered);
  // Just the start is compared, so the detail after the host may differ. The whole text is printed
  // if the start does not match.
  EXPECT_TRUE(refused.error().text.starts_with("could not make a secure connection to " + host)) << refused.error().text;
  client.hosts.ca_file = stand_in.ca_file();

  // A pasted value with a line break inside is never sent.
  std::filesystem::remove(stand_in.dir() + "/requests.jsonl");
  // Trimming takes blanks from the ends, so the break in the middle stays and is caught before
  // sending. The removed records let the next line prove that no request went out.
  expect_failure(r2("abc\ndef"), K::Unanswered, "the pasted value is not one header", "line break");
  EXPECT_TRUE(calls().empty());
}

// The pasted key id and key authorise the first request alone. Its answer supplies the account id,
// the API address and the token for the three requests that follow, and the bucket's id then goes
// into the new key's restriction.
TEST_F(Providers, BackblazeMakesAPrivateBucketAndAKeyRestrictedToItThenDeletesThePastedKey) {
  json s = seed();
  // Joining the address and path without dropping this slash would give a target that starts with
  // "//b2api". The calls() check sees that, because it uses the target as sent.
  s["b2"]["apiUrlSuffix"] = "/";  // an API address ending in "/" is used without it
  stand_in.seed(s);
  const auto made = b2(" " + B2_KEY_ID + "\t", "\n" + B2_KEY + " ");
  ASSERT_TRUE(made) << made.error().text;

  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /b2api/v3/b2_authorize_account", "POST /b2api/v3/b2_create_bucket",
                                               "POST /b2api/v3/b2_create_key", "POST /b2api/v3/b2_delete_key"}));
  const auto requests = stand_in.requests();
  // The expected header is built from the trimmed id and key joined by a colon, although both were
  // pasted with blanks around them.
  EXPECT_EQ(requests[0]["headers"]["authorization"], auth_hash("Basic " + base64(B2_KEY_ID + ":" + B2_KEY)));
  const json later = requests[1]["headers"]["authorization"];
  // Starts at 1 because request 0 carries the Basic header; the others must share the token that
  // was answered to it.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["headers"]["authorization"], later);
    EXPECT_EQ(requests[i]["headers"]["content-type"], "application/json");
  }
  EXPECT_NE(later, requests[0]["headers"]["authorization"]);

  const json state = stand_in.state()["b2"];
  ASSERT_EQ(state["buckets"].size(), 1u);
  const json& bucket = state["buckets"][0];
  EXPECT_EQ(bucket["bucketType"], "allPrivate");
  EXPECT_EQ(requests[1]["body"], R"({"accountId":"b2acct7","bucketName":"tovlane-k3x9q2","bucketType":"allPrivate"})");
  EXPECT_EQ(requests[2]["body"],
            R"({"accountId":"b2acct7","capabilities":["listBuckets","listFiles","readFiles","writeFiles","deleteFiles","readBucketEncryption","writeBucketEncryption"],"keyName":"tovlane-k3x9q2","bucketId":")" +
                bucket["bucketId"].get<std::string>() + R"("})");
  EXPECT_EQ(requests[3]["body"], R"({"applicationKeyId":")" + B2_KEY_ID + R"("})");
  ASSERT_EQ(state["keys"].size(), 1u);  // the pasted key is gone
  const json& key = state["keys"][0];
  // Checks the restriction as stored at the provider, not just as asked for in the request.
  EXPECT_EQ(key["bucketId"], bucket["bucketId"]);

  EXPECT_EQ(made->provider, "b2");
  // The seeded S3 address ends in "/", and the endpoint is expected without it.
  EXPECT_EQ(made->endpoint, "https://s3.eu-central-003.backblazeb2.test");
  EXPECT_EQ(made->access_key_id.view(), key["keyId"].get<std::string>());
  EXPECT_EQ(made->secret_key.view(), key["key"].get<std::string>());
  EXPECT_EQ(made->deleted.kind, DeleteOutcome::Kind::Deleted);
  EXPECT_EQ(reports.seen, (std::vector<std::string>{"step 0", "storage: set up: the bucket tovlane-k3x9q2 was made",
                                                    "step 1", "storage: set up: a key for that bucket alone was made",
                                                    "storage: set up: the pasted key was deleted"}));
  const auto records = stand_in.records_text();
  // The search covers the pasted key and the new one. The key ids are not secrets here: the
  // deletion's body carries one in the clear.
  for (const auto& secret : {B2_KEY, key["key"].get<std::string>()}) EXPECT_EQ(records.find(secret), std::string::npos);
}

TEST_F(Providers, BackblazeRefusalsEndTheTalkWithTheirSentence) {
  using K = SetupError::Kind;
  const std::string authorize = "GET /b2api/v3/b2_authorize_account";
  const json storage_api = {{"apiUrl", "https://127.0.0.1:1"},
                            {"s3ApiUrl", "https://s3.test"},
                            {"capabilities", {"writeBuckets", "writeKeys"}}};
  const auto authorized = [&](json fields) {
    json a = {{"accountId", "acct1"}, {"authorizationToken", "t0k"}, {"apiInfo", {{"storageApi", storage_api}}}};
    // A merge patch changes nested members one by one, so a row names just what differs. Replacing
    // s3ApiUrl, for instance, keeps apiUrl and the capabilities.
    a.merge_patch(fields);
    return answer(200, a);
  };
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::string route;
    json reply;
    K kind;
    std::string text;
    std::size_t requests;
  };
  const std::vector<std::string> all = {"writeBuckets", "writeKeys", "deleteKeys"};
  // Missing capabilities end the talk after one request, before a bucket is made that no key could
  // be made for. An S3 address that is not https, or an empty authorisation token, counts as
  // Unanswered, and both give the sentence that names the two addresses.
  const Case cases[] = {
      {"no writeKeys", {"writeBuckets", "deleteKeys"}, "", nullptr, K::Refused, "this key cannot make keys", 1},
      {"no writeBuckets", {"writeKeys"}, "", nullptr, K::Refused, "this key cannot make buckets", 1},
      {"neither", {"listBuckets"}, "", nullptr, K::Refused, "this key cannot make buckets or keys", 1},
      {"wrong key", all, authorize, answer(401, {{"status", 401}, {"code", "unauthorized"}, {"message", ""}}),
       K::Refused, "Backblaze answered 401", 1},
      {"account id not an identifier", all, authorize, authorized({{"accountId", "acct-1"}}), K::Refused,
       "Backblaze's answer had no account id", 1},
      {"plain-http S3 address", all, authorize,
       authorized({{"apiInfo", {{"storageApi", {{"s3ApiUrl", "http://s3.test"}}}}}}), K::Unanswered,
       "b2_authorize_account named https://127.0.0.1:1 and http://s3.test", 1},
      {"no authorisation token", all, authorize, authorized({{"authorizationToken", ""}}), K::Unanswered,
       "b2_authorize_account named https://127.0.0.1:1 and https://s3.test", 1},
      {"bucket id missing", all, "POST /b2api/v3/b2_create_bucket", answer(200, {{"bucketName", "x"}}), K::Refused,
       "Backblaze's answer had no bucket id", 2},
      {"bucket refused", all, "POST /b2api/v3/b2_create_bucket",
       answer(400, {{"status", 400}, {"code", "too_many_buckets"}, {"message", "Too many buckets"}}), K::Refused,
       "Too many buckets", 2},
      {"key missing", all, "POST /b2api/v3/b2_create_key", answer(200, {{"applicationKeyId", "k1"}}), K::Refused,
       "Backblaze's answer had no key", 3},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(stand_in.dir() + "/requests.jsonl");
    stand_in.seed(seed(c.caps));
    if (c.route.empty()) {
      stand_in.script(json::object());
    } else {
      stand_in.answer(c.route, c.reply);
    }
    expect_failure(b2(), c.kind, c.text, c.name);
    EXPECT_EQ(calls().size(), c.requests) << c.name;
  }
}

// Two ways to end with the pasted key still there: without the capability the deletion is not
// tried and gives NotDone, and with it a refusal by the provider gives Refused. The set-up
// succeeds in both.
TEST_F(Providers, APastedKeyWithoutDeleteKeysIsKeptAndSaidSo) {
  stand_in.seed(seed({"writeBuckets", "writeKeys"}));
  const auto made = b2();
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->deleted.kind, DeleteOutcome::Kind::NotDone);
  EXPECT_EQ(made->deleted.text, "the key you pasted lacks deleteKeys");
  EXPECT_EQ(reports.seen.back(), "storage: set up: the pasted key was not deleted: the key you pasted lacks deleteKeys");
  // The three are authorise, make the bucket and make the key. The count is taken before the
  // second run, which adds its own requests.
  EXPECT_EQ(calls().size(), 3u);  // no delete was asked

  // The default seed gives the pasted key deleteKeys again, so this run does send the deletion and
  // gets the scripted refusal.
  stand_in.seed(seed());
  stand_in.answer("POST /b2api/v3/b2_delete_key", answer(400, {{"message", "key is in use"}}));
  const auto refused = b2();
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->deleted.kind, DeleteOutcome::Kind::Refused);
  EXPECT_EQ(refused->deleted.text, "key is in use");
}
