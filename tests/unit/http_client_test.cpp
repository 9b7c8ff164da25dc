// The HTTPS client against the HTTPS stand-in: what it sends, and every way
// it refuses or ends a transfer.
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/http_client.hpp"
#include "fakes/https_stand_in.hpp"

using namespace tovlane;
using namespace std::chrono_literals;

namespace {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << server.why_not();
  }
  http::Request get(const std::string& path) {
    http::Request r;
    r.url = server.url(path);
    r.ca_file = server.ca_file();
    return r;
  }
  fake::HttpsStandIn server;
};

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  server.answer("POST /v1/things", {{"status", 201}, {"headers", {{"X-Thing", "7"}}}, {"body", "{\"ok\":true}"}});
  auto r = get("/v1/things?x=1");
  r.method = "POST";
  r.headers.emplace_back("Authorization: Bearer s3cret");
  r.headers.emplace_back("Content-Type: application/json");
  r.body = Secret("{\"name\":\"a\"}");
  auto reply = http::perform(r);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body.view(), "{\"ok\":true}");
  EXPECT_EQ(reply->header("x-thing"), "7");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/v1/things");
  EXPECT_EQ(seen[0]["body"], "{\"name\":\"a\"}");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // The stand-in keeps only the digest of an Authorization value.
  EXPECT_EQ(seen[0]["headers"]["authorization"], "sha256:" + sha256_hex("Bearer s3cret"));
}

TEST_F(HttpClient, StatusesAreRepliesAndASinkTakesTheBody) {
  server.script({{"routes", {{"/gone", {{"status", 404}, {"body", "no such thing"}}},
                             {"/big", {{"size", 5000}}}}}});
  auto reply = http::perform(get("/gone"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body.view(), "no such thing");

  std::string sunk;
  auto r = get("/big");
  r.sink = [&](std::string_view chunk) {
    sunk.append(chunk);
    return true;
  };
  reply = http::perform(r);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(sunk, std::string(5000, 'x'));
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(reply->body_bytes, 5000u);

  r.sink = [](std::string_view) { return false; };
  r.sink_error = "the disk is full";
  EXPECT_EQ(http::perform(r).error(), "the disk is full");
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
  server.script({{"routes",
                  {{"/to-https", {{"redirect", server.url("/here")}}},
                   {"/to-http", {{"redirect", "http://127.0.0.1:" + std::to_string(server.port()) + "/here"}}},
                   {"/here", {{"body", "arrived"}}}}}});
  auto reply = http::perform(get("/to-https"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 302);

  auto r = get("/to-https");
  r.follow_redirects = true;
  reply = http::perform(r);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.view(), "arrived");

  r = get("/to-http");
  r.follow_redirects = true;
  reply = http::perform(r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "127.0.0.1:" + std::to_string(server.port()) +
                               " sent the request to an address that is not https; it was not followed");
}

TEST_F(HttpClient, RefusalsAndLimitsEndInAClearText) {
  server.script({{"routes",
                  {{"/big", {{"size", 4000}}},
                   {"/big-unannounced", {{"size", 4000}, {"length", 100}}},
                   {"/cut", {{"body", std::string(1000, 'a')}, {"cut_after", 10}}},
                   {"/slow-start", {{"delay_ms", 3000}, {"body", "late"}}},
                   {"/stall", {{"body", std::string(100000, 'a')}, {"stall_after", 10}}}}}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string what;
    http::Request request;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto r = get("/big");
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big";
    cases.push_back({"plain http", std::move(r), "only https addresses are allowed"});
  }
  {
    auto r = get("/big");
    r.ca_file.clear();  // the system's store does not know the test CA
    cases.push_back({"unknown CA", std::move(r), "could not make a secure connection to " + host});
  }
  {
    auto r = get("/big");
    r.max_reply_bytes = 1000;
    cases.push_back({"announced too large", std::move(r), "the answer from " + host + " is larger than 1000 bytes"});
  }
  {
    auto r = get("/cut");
    cases.push_back({"cut short", std::move(r), "the answer from " + host + " was cut short"});
  }
  {
    auto r = get("/slow-start");
    r.total_timeout = 500ms;
    cases.push_back({"total time-out", std::move(r), host + " did not answer within 1 second"});
  }
  {
    auto r = get("/stall");
    r.low_speed = {100, 1s};
    cases.push_back({"stalled", std::move(r), "the transfer from " + host + " stalled"});
  }
  for (auto& c : cases) {
    auto reply = http::perform(c.request);
    ASSERT_FALSE(reply.has_value()) << c.what;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.what << ": " << reply.error();
  }
  // The cap holds when the announced length lies too.
  auto r = get("/big-unannounced");
  r.max_reply_bytes = 1000;
  auto reply = http::perform(r);
  EXPECT_FALSE(reply.has_value() && reply->body.size() > 1000);
}

TEST_F(HttpClient, AStopRequestEndsAHungTransferSoon) {
  server.answer("/hang", {{"hang", true}});
  std::stop_source stop;
  auto r = get("/hang");
  r.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto reply = http::perform(r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "the transfer from 127.0.0.1:" + std::to_string(server.port()) + " was stopped");
}

}  // namespace
