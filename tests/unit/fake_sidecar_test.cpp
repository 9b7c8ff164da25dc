// The stand-in sidecars, driven through the real builders and one-shot runs:
// what the application builds must pass the fake's own checks, and the fake
// must record its calls and follow its scenario.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/paths.hpp"
#include "base/files.hpp"
#include "fakes/fake_env.hpp"
#include "posix/spawn.hpp"
#include "supervision/doctor.hpp"
#include "supervision/env.hpp"
#include "supervision/run_once.hpp"
#include "supervision/supervisor.hpp"
#include "support/free_ports.hpp"

using namespace tovlane;
using nlohmann::json;

namespace {

class FakeSidecarTest : public ::testing::Test {
 protected:
  FakeSidecarTest() : paths(AppPaths::derive(fakes.dir() + "/home", fakes.dir())) {
    store = std::make_unique<Cached>(std::make_unique<MemoryKeyring>());
    config.storage.provider = "local";
    config.storage.dir = fakes.dir() + "/clips";
    EXPECT_TRUE(make_dirs(paths.state));
  }

  // Builds the one-shot environment afresh from the current config and store. If the builder
  // fails, the test is marked failed but goes on with an empty map.
  EnvMap env() {
    auto built = oneshot_env(config, paths, *store, HardwareInfo{});
    EXPECT_TRUE(built) << built.error().message();
    return built ? std::move(*built) : EnvMap{};
  }

  // Must run before env() to have an effect. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void with_pass_and_bucket() {
    ASSERT_TRUE(store->set("pass-token", Secret("tvp_abcdefghijklmnopqrst")));
    ASSERT_TRUE(store->set("s3-access", Secret("AK")));
    ASSERT_TRUE(store->set("s3-secret", Secret("SK")));
    config.name = "box";
    config.storage.provider = "s3";
    config.storage.endpoint = "https://s3.eu-west-1.amazonaws.com";
    config.storage.bucket = "clips";
    config.cap = {1000, true};
    config.accounts_seen = true;
    config.registration = "open";
  }

  // Declared before paths on purpose: members are initialised in this order, and the initialiser
  // of paths already calls fakes.dir().
  fake::FakeSidecars fakes;
  AppPaths paths;
  std::unique_ptr<Cached> store;
  Config config;
};

}  // namespace

TEST_F(FakeSidecarTest, RecordsTheCallAndAnswersTheDoctorFromItsScenario) {
  fakes.set_scenario({{"admin",
                       {{"doctor",
                         {{"stdout", {"store ok STORAGE_DIR=/x writable (probe file created and removed)"}},
                          {"stderr", {"note: fake"}},
                          {"exit_code", 0}}}}}});
  // run_doctor sorts the output: the "store ok" line becomes a check that the verdict reads, while
  // the stderr note, which is no check, ends up in other_lines.
  const auto report = run_doctor(fakes.server(), env());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->code, 0);
  EXPECT_EQ(live_home_verdict("local", report->checks), "writable");
  EXPECT_EQ(report->other_lines, std::vector<std::string>{"note: fake"});

  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  // A null check means the fake found nothing to object to; after a refusal the field holds the
  // reason as text.
  EXPECT_EQ(call["check"], nullptr);
  EXPECT_EQ(call["argv"], json({fakes.server(), "admin", "doctor"}));
  EXPECT_EQ(call["stdin_bytes"], 0);
  EXPECT_EQ(call["pgid"], call["pid"]);  // a process group of its own
  EXPECT_EQ(call["env"]["STORAGE_DIR"], fakes.dir() + "/clips");
  EXPECT_FALSE(call["env"].contains("TOVLANE_LISTEN"));
  // Every variable the child saw must be one of the four copied names or come from the builder.
  // Anything else would have leaked in from the environment of the test process.
  for (const auto& [name, value] : call["env"].items()) {
    const bool copied = name == "PATH" || name == "HOME" || name == "TMPDIR" || name == "TZ";
    EXPECT_TRUE(copied || env().count(name)) << name;
  }
}

TEST_F(FakeSidecarTest, ABucketAndPassEnvironmentPassesTheChecksAndListsGoByCallNumber) {
  with_pass_and_bucket();
  // An array holds one answer per call: the first call gets the two stats lines, the second gets
  // exit code 2, and so does the third.
  fakes.set_scenario({{"admin",
                       {{"stats --no-storage",
                         json::array({{{"stdout", {"clips: 4", "storage: used=100 budget=1000"}}},
                                      {{"stderr", {"database locked"}}, {"exit_code", 2}}})}}}});
  const auto e = env();
  // The three numbers are the clip count, the used bytes and the budget: "clips: 4" with "used=100
  // budget=1000" reads as 4, 100, 1000.
  EXPECT_EQ(server_stats(fakes.server(), e), (ServerStats{4, 100, 1000}));
  EXPECT_EQ(server_stats(fakes.server(), e), std::nullopt);  // second answer: exit 2
  EXPECT_EQ(server_stats(fakes.server(), e), std::nullopt);  // the last one repeats
  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["check"], nullptr);
  // The setup sets no region, so this value has to come from the endpoint's host,
  // s3.eu-west-1.amazonaws.com.
  EXPECT_EQ(calls[0]["env"]["S3_REGION"], "eu-west-1");
  // nth counts from zero, so the third call carries 2.
  EXPECT_EQ(calls[2]["nth"], 2);
}

TEST_F(FakeSidecarTest, RefusesWhatTheApplicationMustNotSend) {
  auto e = env();
  put_env(e, "TOVLANE_LISTEN", "127.0.0.1:8470");
  // A refusal is still a finished run: run_once returns a result, and the refusal shows in exit
  // code 70 and the stderr text.
  auto out = run_once(fakes.server(), {"admin", "doctor"}, e);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 70);
  EXPECT_EQ(out->stderr_text, "fake-sidecar: TOVLANE_LISTEN is set for a one-shot run\n");

  // The command lacks the user's name. With "ann" added, as in the stdin test, the same words are
  // answered.
  out = run_once(fakes.server(), {"admin", "users", "create"}, env());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 70);
  // The refused call is recorded as well, with the reason in its check field.
  EXPECT_EQ(fakes.calls().back()["check"], "not an admin command line of the application: admin users create");

  // Told not to check, it answers anyway.
  fakes.set_scenario({{"check", false}});
  out = run_once(fakes.server(), {"admin", "users", "create"}, EnvMap{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 0);
}

TEST_F(FakeSidecarTest, CountsTheBytesOnStdin) {
  fakes.set_scenario({{"admin", {{"users create", {{"stdout", {"created ann"}}}}}}});
  // "hunter22" is eight characters, so a count of 8 also shows that no newline or terminator is
  // sent after the input.
  const auto out = run_once_with_input(fakes.server(), {"admin", "users", "create", "ann"}, env(), "hunter22");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "created ann\n");
  EXPECT_EQ(fakes.calls().back()["stdin_bytes"], 8);
}

TEST_F(FakeSidecarTest, PassEdgePrintsItsEventsWritesTheCredentialAndExitsWithItsCode) {
  // The token must be in the store before the command is built, because it travels from there to
  // the child as TOVLANE_PASS_TOKEN, which the last expectation reads back.
  ASSERT_TRUE(store->set("pass-token", Secret("tvp_abcdefghijklmnopqrst")));
  // The three steps differ in kind: credential_name writes the credential file and prints nothing,
  // an event is printed as a JSON line, and a plain string is printed as it stands. With crlf set,
  // both printed lines end in \r\n.
  fakes.set_scenario({{"pass_edge",
                       {{"steps",
                         {{{"credential_name", "box"}},
                          {{"event", "attach"}, {"outcome", "ok"}, {"delay_ms", 10}},
                          "not json"}},
                        {"crlf", true},
                        {"exit_code", 64}}}});
  const auto spec = pass_edge_command(8470, paths, *store);
  ASSERT_TRUE(spec) << spec.error().message();
  const auto out = run_once(spec->program, spec->args, spec->env);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_EQ(out->code, 64);
  EXPECT_EQ(out->stdout_text, "{\"event\":\"attach\",\"outcome\":\"ok\",\"ms\":12}\r\nnot json\r\n");
  std::ifstream credential(paths.state + "/credential.json");
  EXPECT_EQ(json::parse(credential)["response"]["name"], "box");
  const auto call = fakes.calls().back();
  EXPECT_EQ(call["mode"], "pass_edge");
  EXPECT_EQ(call["env"]["TOVLANE_PASS_TOKEN"], "tvp_abcdefghijklmnopqrst");
}

TEST_F(FakeSidecarTest, FailureModes) {
  // Each key matches the leading words after "admin", so "tokens" also answers "admin tokens list
  // ann".
  fakes.set_scenario({{"admin",
                       {{"jobs", {{"big_output", 1 << 20}, {"invalid_utf8", true}}},
                        {"users", {{"flood_lines", 2500}}},
                        {"tokens", {{"run", "hang"}, {"ignore_term", true}}}}}});
  auto out = run_once(fakes.server(), {"admin", "jobs"}, env());
  ASSERT_TRUE(out);
  // 1 << 20 is 1048576 bytes on each stream, more than a pipe holds by default. The run must drain
  // both pipes while the child writes, or the child would block and never exit.
  EXPECT_GE(out->stdout_text.size(), std::size_t{1} << 20);
  EXPECT_GE(out->stderr_text.size(), std::size_t{1} << 20);
  // The three bytes are U+FFFD in UTF-8, the replacement character that stands where the invalid
  // byte was.
  EXPECT_NE(out->stdout_text.find("bad \xEF\xBF\xBD"), std::string::npos);  // decoded lossily

  out = run_once(fakes.server(), {"admin", "users"}, env());
  ASSERT_TRUE(out);
  // The newlines on both sides make this match a whole line, and finding number 2500 shows that
  // the flood was kept to its end.
  EXPECT_NE(out->stdout_text.find("\nline 2500\n"), std::string::npos);

  // It hangs ignoring SIGTERM: the run's limit ends it all the same.
  out = run_once(fakes.server(), {"admin", "tokens", "list", "ann"}, env(), RunLimit{std::chrono::milliseconds(300)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "tovlane-server did not finish within 0.3 seconds");
}

TEST_F(FakeSidecarTest, ServeListensUntilSigterm) {
  // A port that was free a moment ago.
  config.port = testports::free_port();
  // Port 0 would let the kernel choose a port, and the connect below would then miss it.
  ASSERT_NE(config.port, 0);

  const auto spec = serve_command(config, paths, *store, HardwareInfo{});
  ASSERT_TRUE(spec) << spec.error().message();
  // A server does not end by itself, so it is spawned and read by hand instead of through
  // run_once.
  auto child = spawn_process(spec->program, spec->args, spec->env, SpawnOptions{});
  ASSERT_TRUE(child) << child.error();

  std::string first;
  pollfd p{child->out.get(), POLLIN, 0};
  // The line may arrive in pieces, so reading goes on until a newline. The 60 seconds apply to
  // each wait, not to the whole loop; a timeout or a closed pipe ends it and the comparison below
  // fails.
  while (first.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
    char buf[256];
    const auto n = ::read(child->out.get(), buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(first, "listening on 127.0.0.1:" + std::to_string(config.port) + "\n");

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(config.port);
  const int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(conn, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[256] = {};
  // Reading one byte less than the zeroed buffer holds keeps a terminator at the end for the
  // string made from it.
  EXPECT_GT(::read(conn, answer, sizeof answer - 1), 0);
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 200 OK"));
  ::close(conn);

  ::kill(child->pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  // Had SIGTERM simply killed the process, WIFEXITED would be false; the server has to catch the
  // signal and exit with 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fakes.calls().back()["check"], nullptr);
}

// A pass edge's "until_serving" step holds its later steps until a stand-in
// server of the folder listens, so a scenario can order its steps after the
// server's start however slowly a busy machine brings it up.
TEST_F(FakeSidecarTest, APassEdgeStepWaitsUntilTheServerListens) {
  ASSERT_TRUE(store->set("pass-token", Secret("tvp_abcdefghijklmnopqrst")));
  fakes.set_scenario(
      {{"pass_edge", {{"steps", {"before", {{"until_serving", true}, {"line", "after"}}}}, {"exit_code", 0}}}});
  const auto edge_spec = pass_edge_command(8470, paths, *store);
  ASSERT_TRUE(edge_spec) << edge_spec.error().message();
  auto edge = spawn_process(edge_spec->program, edge_spec->args, edge_spec->env, SpawnOptions{});
  ASSERT_TRUE(edge) << edge.error();
  std::string said;
  // Adds to the shared text until the wanted words appear. A timeout or a closed pipe ends it
  // without an error, so each caller compares the text afterwards.
  const auto read_until = [&](const std::string& text, int ms) {
    pollfd p{edge->out.get(), POLLIN, 0};
    while (said.find(text) == std::string::npos && ::poll(&p, 1, ms) > 0) {
      char buf[256];
      const auto n = ::read(edge->out.get(), buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
  };
  read_until("before\n", 60000);
  ASSERT_EQ(said, "before\n");
  // No server yet: the step holds.
  read_until("after\n", 500);
  // Here the half-second timeout is the expected outcome: a step that did not hold would have
  // printed "after" by now.
  EXPECT_EQ(said, "before\n");

  config.port = testports::free_port();
  ASSERT_NE(config.port, 0);
  config.name = "box";
  const auto serve_spec = serve_command(config, paths, *store, HardwareInfo{});
  ASSERT_TRUE(serve_spec) << serve_spec.error().message();
  auto server = spawn_process(serve_spec->program, serve_spec->args, serve_spec->env, SpawnOptions{});
  ASSERT_TRUE(server) << server.error();
  read_until("after\n", 60000);
  EXPECT_EQ(said, "before\nafter\n");

  // The edge may have exited already after its last step. It stays a zombie until waited for, so
  // the signal does no harm and waitpid still returns its pid; how each one ended is not checked.
  for (const pid_t pid : {edge->pid, server->pid}) {
    ::kill(pid, SIGTERM);
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
}
