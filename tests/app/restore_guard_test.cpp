// A restore replaces the server's data folder with a run of its own: while it
// runs nothing else runs the server on that folder, an owner's Stop holds
// when it ends, and a quit neither leaves its run behind nor starts the
// server. The stand-in server holds its runs at gates the tests open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_env.hpp"
#include "main/handlers.hpp"
#include "main/ticker.hpp"
#include "support/command_rig.hpp"
#include "support/eventually.hpp"

using namespace tovlane;
using fakes::AppRig;
using fakes::CommandRig;
using json = nlohmann::json;

namespace {

constexpr std::string_view RESTORE_KEY = "admin restore --from-store --yes";
constexpr std::string_view CREATE_KEY = "admin users create mallory";

std::string refusal(const std::optional<Answer>& answer) {
  if (!answer) return "(no answer)";
  return *answer ? "(answered)" : answer->error();
}
std::string refusal(const CommandRig::Call& call) { return refusal(std::optional<Answer>(call.reply.get())); }

template <class F>
bool eventually(F&& condition) {
  return fakes::eventually(condition, std::chrono::seconds(60), std::chrono::milliseconds(5));
}

class RestoreGuard : public ::testing::Test {
 protected:
  RestoreGuard() {
    Config config;
    config.storage.provider = "local";
    config.storage.dir = clips.path;
    auto options = AppRig::with(std::move(config));
    options.exe_dir = server.dir();
    r = std::make_unique<CommandRig>(std::move(options));
    // The restore and an account's creation each wait at a gate of their own.
    const auto held = [](const char* gate, const char* said) {
      return json{{"steps", json::array({json{{"until_file", gate}}, said})}};
    };
    server.set_scenario({{"admin",
                          {{"restore", held("go-restore", "restored: 3 clips")},
                           {"users create", held("go-users", "created account mallory")}}}});
    std::lock_guard lock(r->rig.shared->mutex);
    r->rig.run_server();
  }
  ~RestoreGuard() override {
    // Whatever a failed test left held ends before the App goes.
    open("go-restore");
    open("go-users");
    for (const auto& call : calls) {
      while (!call.answered_within(std::chrono::milliseconds(20))) tick();
    }
  }

  void open(const char* gate) const { std::ofstream(server.path(gate)).close(); }
  // One supervisor tick, as the ticker makes it.
  void tick() {
    std::lock_guard lock(r->rig.shared->mutex);
    (void)r->rig.sup().tick();
  }
  CommandRig::Call call(std::string_view name, json args = json::object()) {
    calls.push_back(r->call("main", name, std::move(args)));
    return calls.back();
  }
  std::optional<json> call_of(std::string_view key) const {
    for (const auto& c : server.calls())
      if (c["key"] == key) return c;
    return std::nullopt;
  }
  bool logged(const std::string& line) const { return r->rig.log_text().find(line + "\n") != std::string::npos; }
  bool wants_server() {
    std::lock_guard lock(r->rig.shared->mutex);
    return r->rig.sup().want_running;
  }
  // A restore whose run has begun and waits at its gate.
  CommandRig::Call held_restore() {
    auto restore = call("restore_from_store");
    EXPECT_TRUE(eventually([&] {
      tick();
      return call_of(RESTORE_KEY).has_value();
    }));
    return restore;
  }

  fakes::TempDir clips;
  fake::FakeSidecars server;
  std::unique_ptr<CommandRig> r;
  std::vector<CommandRig::Call> calls;
};

TEST_F(RestoreGuard, WhileItRunsEveryOtherRunOfTheServerAnswersNotNow) {
  auto restore = held_restore();
  struct Case {
    const char* name;
    json args;
  };
  const json card = {{"provider", "b2"},  {"endpoint", "https://s3.eu-central-003.backblazeb2.com"},
                     {"bucket", "dest"}, {"access_key", "NEXT-A"}, {"secret_key", "NEXT-S"}};
  const Case cases[] = {
      {"add_account", {{"name", "mallory"}, {"password", "correct horse"}}},
      {"list_accounts", {}},
      {"link_discord_user", {{"id", "123456789012345678"}}},
      {"unlink_discord_user", {}},
      {"bind_discord", {{"guild", "123456789012345"}, {"account", "ann"}, {"justMe", false}}},
      {"make_auto_url", {}},
      {"list_tokens", {}},
      {"revoke_token", {{"id", "t1"}}},
      {"capture_sharex", {}},
      {"check_picked", {{"form", card}}},
      {"check_picked", {{"form", {{"provider", "local"}, {"folder", clips.path + "/next"}}}}},
      {"check_storage", {}},
      {"start", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(r->run(c.name, c.args)), "not now") << c.name << " " << c.args.dump();
  // The ticker's quiet-moment probe for an update does not ask the server either.
  const Busy probe = probe_quiet_moment(*r->rig.shared);
  EXPECT_EQ(probe.kind, Busy::Kind::Unknown);
  EXPECT_EQ(probe.why, "not now");

  open("go-restore");
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  EXPECT_EQ(refusal(restore), "(answered)");
  std::vector<std::string> keys;
  for (const auto& c : server.calls()) keys.push_back(c["key"].get<std::string>());
  EXPECT_EQ(keys, std::vector<std::string>{std::string(RESTORE_KEY)});
}

// A run handed out before the restore began is still at work on the folder:
// the restore waits for it after the server is down, and runs alone.
TEST_F(RestoreGuard, ARunAlreadyUnderWayEndsBeforeTheRestoreRuns) {
  auto created = call("add_account", {{"name", "mallory"}, {"password", "correct horse"}});
  ASSERT_TRUE(eventually([&] { return call_of(CREATE_KEY).has_value(); }));
  auto restore = call("restore_from_store");
  ASSERT_TRUE(eventually([&] {
    tick();
    return logged("restore: the server is down; waiting for its other runs to end");
  }));
  EXPECT_FALSE(call_of(RESTORE_KEY).has_value());

  open("go-users");
  ASSERT_TRUE(created.answered_within(std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return call_of(RESTORE_KEY).has_value(); }));
  open("go-restore");
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  EXPECT_EQ(refusal(restore), "(answered)");
  EXPECT_EQ((*call_of(RESTORE_KEY))["alongside"], json::array());
  EXPECT_TRUE(logged("restore: restored; starting the server on it"));
}

// A run that outlasts the restore's wait: the restore gives up, as it does
// for a server that will not stop, and says which it was.
TEST_F(RestoreGuard, ARunThatOutlastsTheWaitLeavesNothingRestored) {
  r->rig.app().restore_stop_wait = std::chrono::milliseconds(500);
  auto created = call("add_account", {{"name", "mallory"}, {"password", "correct horse"}});
  ASSERT_TRUE(eventually([&] { return call_of(CREATE_KEY).has_value(); }));
  auto restore = call("restore_from_store");
  ASSERT_TRUE(eventually([&] {
    tick();
    return restore.answered_within(std::chrono::milliseconds(0));
  }));
  EXPECT_EQ(refusal(restore), "the server's other runs did not end in time; nothing was restored");
  EXPECT_TRUE(logged("restore: the server's other runs did not end in time; started again, nothing restored"));
  EXPECT_TRUE(wants_server());
  EXPECT_FALSE(call_of(RESTORE_KEY).has_value());
}

// The switch is saved for the restore's own start; the server is not asked
// who owns the folder meanwhile.
TEST_F(RestoreGuard, TheDropWatchSavedDuringTheRestoreAsksTheServerNothing) {
  auto restore = held_restore();
  EXPECT_EQ(refusal(r->run("set_drop_watch", {{"on", true}})), "(answered)");
  EXPECT_TRUE(load_config_file(r->rig.paths.config_file).value_or(Config{}).drop_watch);
  open("go-restore");
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  std::vector<std::string> keys;
  for (const auto& c : server.calls()) keys.push_back(c["key"].get<std::string>());
  EXPECT_EQ(keys, std::vector<std::string>{std::string(RESTORE_KEY)});
}

TEST_F(RestoreGuard, AStopAskedDuringTheRestoreKeepsTheServerStopped) {
  auto restore = held_restore();
  EXPECT_EQ(refusal(r->run("stop")), "(answered)");
  open("go-restore");
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  EXPECT_EQ(refusal(restore), "(answered)");
  EXPECT_TRUE(logged("restore: restored; the server stays stopped, as asked"));
  EXPECT_FALSE(wants_server());
}

// The quit's stop budget spent, the restore's run (its own process group) is
// ended and reaped before the app may end; the log says to run it again.
TEST_F(RestoreGuard, AQuitEndsTheRestoresRunOnceItsBudgetIsSpent) {
  auto restore = held_restore();
  const auto pid = (*call_of(RESTORE_KEY))["pid"].get<pid_t>();
  {
    std::lock_guard lock(r->rig.shared->mutex);
    r->rig.app().request_quit();
  }
  final_stop(*r->rig.shared, std::chrono::milliseconds(200));
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(logged("restore: the quit waits for the restore to finish"));
  EXPECT_TRUE(logged("restore: the quit's stop budget is spent; ending the restore's run"));
  EXPECT_TRUE(logged("restore: cut short by the quit; the snapshot was not wholly restored: run the restore again"));
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  EXPECT_EQ(refusal(restore), "the restore was cut short by the quit; run it again");
  EXPECT_FALSE(wants_server());
}

TEST_F(RestoreGuard, AQuitWaitsForARestoreThatEndsWithinTheBudgetAndStartsNothing) {
  auto restore = held_restore();
  {
    std::lock_guard lock(r->rig.shared->mutex);
    r->rig.app().request_quit();
  }
  auto stopped = std::async(std::launch::async, [&] { final_stop(*r->rig.shared, std::chrono::minutes(10)); });
  ASSERT_TRUE(eventually([&] { return logged("restore: the quit waits for the restore to finish"); }));
  // The restore is held at its gate: the quit cannot have ended yet.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  open("go-restore");
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(logged("restore: restored; the app is quitting, so the server is not started"));
  EXPECT_EQ(refusal(restore), "(answered)");
  EXPECT_FALSE(wants_server());
}

// A quit that comes while the restore still waits for the stop: nothing is
// restored, and a restore asked while quitting is refused.
TEST_F(RestoreGuard, AQuitBeforeTheRunLeavesNothingRestored) {
  auto restore = call("restore_from_store");
  ASSERT_TRUE(eventually([&] { return logged("restore: stopping the server for the snapshot"); }));
  {
    std::lock_guard lock(r->rig.shared->mutex);
    r->rig.app().request_quit();
  }
  ASSERT_TRUE(restore.answered_within(std::chrono::seconds(60)));
  EXPECT_EQ(refusal(restore), "the app is quitting; nothing was restored");
  EXPECT_TRUE(logged("restore: the app is quitting; nothing restored"));
  EXPECT_EQ(refusal(r->run("restore_from_store")), "not now");
  EXPECT_FALSE(call_of(RESTORE_KEY).has_value());
  EXPECT_FALSE(wants_server());
}

}  // namespace
