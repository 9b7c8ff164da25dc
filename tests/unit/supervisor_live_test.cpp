// The supervisor over the real process host and probes, driving the
// stand-in sidecars: process groups and environments, the stop order and its
// kills, the stale-server clean-up, the Pass name learned from the pass edge.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "fakes/fake_env.hpp"
#include "posix/child_lines.hpp"
#include "posix/host.hpp"
#include "posix/spawn.hpp"
#include "posix/system_clock.hpp"
#include "posix/system_probe.hpp"
#include "support/eventually.hpp"
#include "support/free_ports.hpp"
#include "supervision/run_once.hpp"
#include "supervision/supervisor.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testports::free_port;

// Reaps what is left of the group (orphans come to us as the subreaper; the
// host has already seen its own child's exit) and answers whether nothing is.
bool group_gone(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

class LiveSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned grandchildren are reaped here, so "gone" means gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setenv("TOVLANE_TEST_CANARY", "must not leak", 1);
    fs::create_directories(home() + "/clips");
    for (const char* tool : {"ffmpeg", "ffprobe"}) std::ofstream(sidecars.path(tool)) << "#!/bin/sh\n";
  }
  void TearDown() override {
    ::unsetenv("TOVLANE_TEST_CANARY");
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::string home() const { return sidecars.dir() + "/home"; }

  std::unique_ptr<Supervisor> make(Config config, bool token, Timings timings = {},
                                   const std::string& token_text = "tvp_" + std::string(30, 'k')) {
    auto keyring = std::make_unique<MemoryKeyring>();
    auto store = std::make_unique<Cached>(std::move(keyring));
    if (token) (void)store->set("pass-token", Secret(token_text));
    auto paths = AppPaths::derive(home(), sidecars.dir());
    for (const auto* dir : {&paths.data, &paths.scratch, &paths.state, &paths.logs}) fs::create_directories(*dir);
    config_path = paths.config_file;
    // The pass edge's ports as the probe sees them are the test's own: the
    // fixed pair may be held, or probed, by another run on this machine.
    const auto pass = testports::free_ports(2);
    EXPECT_EQ(pass.size(), 2u);
    const PassPorts pass_ports = pass.size() == 2 ? PassPorts{pass[0], pass[1]} : PassPorts{};
    // lsof gets a minute, not its usual 3 s: on a busy machine it can take
    // longer, and a lookup that gives up finds no stale server to end.
    Platform platform{std::make_unique<PosixHost>(HostGrace{300ms, 300ms, 20ms}), std::make_unique<SystemClock>(),
                      std::make_unique<SystemProbe>(LSOF_PATH, pass_ports, 60s), std::move(store),
                      std::make_unique<PushedTheme>(std::make_shared<std::atomic<std::uint8_t>>(0))};
    return std::make_unique<Supervisor>(std::move(config), paths, HardwareInfo{}, std::move(platform), timings);
  }

  Config local_config() {
    Config c;
    c.storage.provider = "local";
    c.storage.dir = home() + "/clips";
    c.port = free_port();
    return c;
  }

  // Ticks every 20 ms until the condition holds or the limit passes; collects every event.
  template <class F>
  bool tick_until(Supervisor& sup, F&& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : sup.tick()) events.push_back(e);
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<nlohmann::json> calls_of(const std::string& mode) {
    std::vector<nlohmann::json> out;
    for (auto& c : sidecars.calls())
      if (c.value("mode", "") == mode) out.push_back(c);
    return out;
  }
  bool logged(const std::string& line) {
    for (auto& e : events)
      if (e.kind == SupervisorEvent::Kind::Log && e.text == line) return true;
    return false;
  }
  // Every line logged so far, for a failure's message.
  std::string log_lines() const {
    std::string out;
    for (const auto& e : events)
      if (e.kind == SupervisorEvent::Kind::Log) out += e.text + "\n";
    return out;
  }
  int count(SupervisorEvent::Kind kind) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.kind == kind; }));
  }

  fake::FakeSidecars sidecars;
  std::string config_path;
  std::vector<SupervisorEvent> events;
};

TEST_F(LiveSupervisor, LearnsItsNameRestartsOnARenameAndStopsInOrder) {
  // The rename comes once the first server listens, not after a fixed time: a
  // server the restart stopped before it had even recorded its call (a busy
  // machine starts it slowly) would leave one serve call fewer than started.
  sidecars.set_scenario({{"check", true},
                         {"pass_edge",
                          {{{"steps",
                             {{{"credential_name", "firstbox"}},
                              {{"event", "attach"}, {"outcome", "ok"}, {"ms", 5}},
                              {{"until_serving", true}, {"credential_name", "secondbox"}},
                              {{"event", "refresh"}, {"outcome", "ok"}, {"ms", 5}}}}},
                           {{"steps",
                             {{{"credential_name", "secondbox"}},
                              {{"event", "attach"}, {"outcome", "ok"}, {"ms", 5}}}}}}}});
  auto sup = make(local_config(), /*token=*/true);
  sup->start();

  ASSERT_TRUE(tick_until(*sup, [&] { return logged("supervisor: the control plane named this box firstbox"); }));
  ASSERT_TRUE(tick_until(*sup, [&] { return sup->host->is_running(ChildKind::Instance); }));
  ASSERT_TRUE(tick_until(
      *sup, [&] { return logged("supervisor: the control plane renamed this box to secondbox; restarting"); }));
  ASSERT_TRUE(tick_until(*sup, [&] { return logged("supervisor: starting again on the saved values"); }))
      << log_lines();
  ASSERT_TRUE(tick_until(*sup, [&] { return calls_of("serve").size() == 2 && calls_of("pass_edge").size() == 2; }))
      << log_lines() << sidecars.calls().size() << " calls";
  auto saved = load_config_file(config_path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->name, "secondbox");
  EXPECT_EQ(sup->config.name, "secondbox");

  // Every child: its own process group at nice 10, exactly the listed
  // environment, nothing of ours.
  const std::set<std::string> copied = {"PATH", "HOME", "TMPDIR", "TZ"};
  for (const auto& call : sidecars.calls()) {
    EXPECT_TRUE(call["check"].is_null()) << call["check"];
    EXPECT_EQ(call["pgid"], call["pid"]);
    EXPECT_EQ(call["nice"], 10);
    for (auto& [name, value] : call["env"].items()) {
      if (copied.contains(name)) {
        const char* ours = std::getenv(name.c_str());
        ASSERT_NE(ours, nullptr) << name;
        EXPECT_EQ(value, ours) << name;
      }
      EXPECT_NE(name, "TOVLANE_TEST_CANARY");
    }
  }
  const auto edge = calls_of("pass_edge").back();
  EXPECT_EQ(edge["env"]["TOVLANE_PASS_WATCH_PARENT"], "1");
  EXPECT_TRUE(edge["env"].contains("TOVLANE_PASS_TOKEN"));

  // The stop: the pass edge is asked first while the server still runs.
  const pid_t server = calls_of("serve").back()["pid"];
  const pid_t pass_edge = edge["pid"];
  ASSERT_TRUE(tick_until(*sup, [&] { return sup->host->is_running(ChildKind::Sidecar); }));
  sup->quitting = true;
  sup->stop();
  EXPECT_TRUE(std::holds_alternative<Phase::StoppingSidecar>(sup->phase.value));
  EXPECT_EQ(::kill(server, 0), 0) << "the server is asked only once the pass edge is gone";
  ASSERT_TRUE(tick_until(*sup, [&] { return count(SupervisorEvent::Kind::ReadyToQuit) == 1; }));
  for (int i = 0; i < 5; ++i) {
    for (auto& e : sup->tick()) events.push_back(e);
  }
  EXPECT_EQ(count(SupervisorEvent::Kind::ReadyToQuit), 1);
  EXPECT_TRUE(tick_until(*sup, [&] { return group_gone(server) && group_gone(pass_edge); }));
}

// The stand-ins of the README's run act as the real sidecars would: with a
// Pass token stored and no name yet, the pass edge attaches, names this box
// and the server starts and stays up; the token the scenario marks is refused.
TEST_F(LiveSupervisor, TheRunCommandsStandInsAttachAGoodTokenAndRefuseTheMarkedOne) {
  std::ifstream file(std::string(TOVLANE_FAKES_DIR) + "/run_scenario.json");
  const auto scenario = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(scenario.is_object());
  sidecars.set_scenario(scenario);

  auto sup = make(local_config(), /*token=*/true);
  sup->start();
  ASSERT_TRUE(tick_until(*sup, [&] { return sup->status().code == StatusCode::Online; }))
      << "status " << static_cast<int>(sup->status().code);
  EXPECT_TRUE(logged("supervisor: the control plane named this box studio"));
  EXPECT_EQ(sup->config.name, "studio");
  EXPECT_EQ(sup->pass_state, PassState::Accepted);
  EXPECT_TRUE(sup->host->is_running(ChildKind::Instance));
  EXPECT_TRUE(sup->host->is_running(ChildKind::Sidecar));
  for (const auto& call : sidecars.calls()) EXPECT_TRUE(call["check"].is_null()) << call["check"];
  // Up a while longer: nothing exits.
  EXPECT_FALSE(tick_until(*sup, [&] { return sup->status().code != StatusCode::Online; }, 1500ms));
  sup->quitting = true;
  sup->stop();
  ASSERT_TRUE(tick_until(*sup, [&] { return count(SupervisorEvent::Kind::ReadyToQuit) == 1; }));

  auto refused = make(local_config(), /*token=*/true, {}, "tvp_this_token_is_refused");
  refused->start();
  ASSERT_TRUE(tick_until(*refused, [&] {
    return refused->pass_state == PassState::Refused && !refused->host->is_running(ChildKind::Sidecar);
  })) << "pass state " << static_cast<int>(refused->pass_state);
  EXPECT_TRUE(logged("sidecar: exited with 2"));
  EXPECT_TRUE(refused->config.name.empty());
  EXPECT_FALSE(refused->host->is_running(ChildKind::Instance));
}

TEST_F(LiveSupervisor, AServerIgnoringTheStopIsKilledWithItsGroupAfterTheGrace) {
  sidecars.set_scenario({{"check", true}, {"serve", {{"ignore_term", true}, {"grandchild", true}}}});
  Timings quick;
  quick.instance_stop_grace_ms = 300;
  auto sup = make(local_config(), /*token=*/false, quick);
  sup->start();
  ASSERT_TRUE(tick_until(*sup, [&] { return calls_of("serve").size() == 1 && sup->host->is_running(ChildKind::Instance); }));
  std::this_thread::sleep_for(200ms);  // the grandchild is up
  const pid_t server = calls_of("serve")[0]["pid"];
  sup->stop();
  EXPECT_TRUE(std::holds_alternative<Phase::StoppingInstance>(sup->phase.value));
  ASSERT_TRUE(tick_until(*sup, [&] { return count(SupervisorEvent::Kind::Stopped) == 1; }));
  EXPECT_TRUE(logged("instance: did not stop in time; terminated"));
  EXPECT_TRUE(tick_until(*sup, [&] { return group_gone(server); })) << "a process of the server's group is left";
}

TEST_F(LiveSupervisor, WhatAStoppedServerLeftInItsGroupDoesNotOutliveTheStop) {
  // The server obeys the stop; a helper it started ignores SIGTERM and would
  // sleep ten minutes.
  sidecars.set_scenario({{"check", true}, {"serve", {{"grandchild", true}, {"grandchild_ms", 600000}}}});
  auto sup = make(local_config(), /*token=*/false);
  sup->start();
  ASSERT_TRUE(tick_until(*sup, [&] { return calls_of("serve").size() == 1 && sup->host->is_running(ChildKind::Instance); }));
  std::this_thread::sleep_for(200ms);  // the helper is up
  const pid_t server = calls_of("serve")[0]["pid"];
  sup->stop();
  ASSERT_TRUE(tick_until(*sup, [&] { return count(SupervisorEvent::Kind::Stopped) == 1; }));
  EXPECT_FALSE(logged("instance: did not stop in time; terminated"));
  // Nothing but the stop can end the helper, which ignores SIGTERM; it is
  // reaped here, and a busy machine may take a moment over its end.
  EXPECT_TRUE(fakes::eventually([&] { return group_gone(server); }, 30s))
      << "a process of the server's group outlived the stop";
}

TEST_F(LiveSupervisor, AStaleServerHoldingThePortIsEnded) {
  const auto config = local_config();
  // A server of an earlier run, still serving on the configured port.
  EnvMap env;
  env.emplace("TOVLANE_LISTEN", EnvValue::plain("127.0.0.1:" + std::to_string(config.port)));
  sidecars.set_scenario({{"check", false}});
  auto stale = spawn_process(sidecars.server(), {"serve"}, env, SpawnOptions{.pipe_output = false});
  ASSERT_TRUE(stale.has_value()) << stale.error();
  SystemProbe probe;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && probe.port_is_free(config.port); ++i) std::this_thread::sleep_for(20ms);
    return !probe.port_is_free(config.port);
  }());
  sidecars.clear_calls();
  sidecars.set_scenario({{"check", true}});

  auto sup = make(config, /*token=*/false);
  sup->start();
  // Ended by the start (left alone it would serve on); a guard instead of a
  // wait that never returns.
  const auto reaped = [&] {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (::waitpid(stale->pid, nullptr, WNOHANG) == stale->pid) return true;
    }
    ::kill(stale->pid, SIGKILL);
    ::waitpid(stale->pid, nullptr, 0);
    return false;
  };
  EXPECT_TRUE(reaped()) << "the stale server was not ended";
  ASSERT_EQ(sup->pending_lines.size(), 1u);
  EXPECT_EQ(sup->pending_lines[0], "ended a previous Tovlane's tovlane-server (pid " + std::to_string(stale->pid) +
                                       ") that still held " + std::to_string(config.port));
  ASSERT_TRUE(tick_until(*sup, [&] { return calls_of("serve").size() == 1; }));
  sup->stop();
  ASSERT_TRUE(tick_until(*sup, [&] { return count(SupervisorEvent::Kind::Stopped) == 1; }));
}

// The real route of a child's line: the server prints lines longer than the
// cap with its storage keys, and tokens it was never given, straddling the
// cut; its readers cut them and the tick redacts them. What is logged ends
// before the secret (or holds it whole as "(redacted)").
TEST_F(LiveSupervisor, ASecretTheLineCapCutsReachesTheLogInNoPart) {
  const std::string access = "AKIA0123456789ABCDEF";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string pass_token = "tvp_Zq9" + std::string(33, 'k');
  struct Case {
    std::string secret;
    std::size_t before_cut;
    bool on_stderr;
    bool redacted_whole;
  };
  const Case cases[] = {
      {secret, 1, false, false},      {secret, 20, false, false},     {secret, 39, false, false},
      {secret, 40, false, true},      {secret, 30, true, false},      {access, 19, false, false},
      {pass_token, 4, false, false},  {pass_token, 15, true, false},
  };
  std::vector<std::string> out, err, expected;
  for (const auto& c : cases) {
    const std::string filler(MAX_LINE_BYTES - c.before_cut, 'x');
    (c.on_stderr ? err : out).push_back(filler + c.secret + " and what follows");
    expected.push_back("instance: " + filler + (c.redacted_whole ? "(redacted)" : ""));
  }
  sidecars.set_scenario({{"check", false}, {"serve", {{"stdout", out}, {"stderr", err}, {"run", "wait"}}}});
  Config config = local_config();
  config.storage.provider = "r2";
  config.storage.endpoint = "https://acct.r2.cloudflarestorage.com";
  config.storage.bucket = "clips";
  auto sup = make(config, /*token=*/false);
  ASSERT_TRUE(sup->credentials->set("s3-access", Secret(access)));
  ASSERT_TRUE(sup->credentials->set("s3-secret", Secret(secret)));
  sup->start();

  std::vector<std::string> long_lines;
  const auto collect = [&] {
    long_lines.clear();
    for (const auto& e : events)
      if (e.kind == SupervisorEvent::Kind::Log && e.text.starts_with("instance: xxx")) long_lines.push_back(e.text);
    return long_lines.size() >= expected.size();
  };
  ASSERT_TRUE(tick_until(*sup, collect, 60s)) << long_lines.size() << " long lines; " << calls_of("serve").size()
                                               << " server runs";
  // Each line by its length and its end, so that a failure shows what leaked.
  const auto shown = [](std::vector<std::string> lines) {
    for (auto& line : lines) line = std::to_string(line.size()) + " bytes ending " + line.substr(line.size() - 24);
    std::ranges::sort(lines);
    return lines;
  };
  EXPECT_EQ(shown(long_lines), shown(expected));

  sup->quitting = true;
  sup->stop();
  EXPECT_TRUE(tick_until(*sup, [&] { return count(SupervisorEvent::Kind::ReadyToQuit) == 1; }));
}

TEST_F(LiveSupervisor, AOneShotRunOfAMebibyteOnBothStreamsCompletes) {
  sidecars.set_scenario({{"check", false}, {"admin", {{"*", {{"big_output", 1 << 20}, {"exit_code", 0}}}}}});
  auto out = run_once(sidecars.server(), {"admin", "stats", "--no-storage"}, EnvMap{}, RunLimit{20s});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_GE(out->stdout_text.size(), 1u << 20);
  EXPECT_GE(out->stderr_text.size(), 1u << 20);
}

}  // namespace
