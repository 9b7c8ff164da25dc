// The command dispatcher: the window check, exact names, argument errors that
// change nothing, inline answers, tasks that run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/command_rig.hpp"

using namespace tovlane;
using fakes::CommandRig;
using namespace std::chrono_literals;

namespace {

// Valid arguments for a command, from its table row.
nlohmann::json valid_args(const CommandInfo& info) {
  // Starts as an empty object because a default json value is null, and a command without
  // arguments would then get null.
  auto args = nlohmann::json::object();
  for (const auto& spec : info.arguments()) {
    // Each value has the JSON type its argument needs, but not always a meaning the command
    // accepts: "x" is a valid string and still no place to open.
    switch (spec.type) {
      case ArgType::Number: args[std::string(spec.key)] = 1.5; break;
      case ArgType::Boolean: args[std::string(spec.key)] = false; break;
      case ArgType::Text: args[std::string(spec.key)] = "x"; break;
      case ArgType::StorageForm:
      case ArgType::CardForm: args[std::string(spec.key)] = nlohmann::json{{"provider", "r2"}}; break;
    }
  }
  return args;
}

TEST(Dispatcher, TableHoldsTheThirtyNineCommandsAndTheirArgumentKeys) {
  // Each row is the command's name, then a colon and its argument keys joined by commas. Order
  // counts, both of the rows and of the keys, since the first missing key in table order is the
  // one an error names.
  const std::vector<std::string> want = {
      "ui_state",       "start",          "stop",          "quit",
      "save_cap:gb,hard", "save_settings:updatesEnabled,applyAutomatically,keepAwake,openHidden",
      "open:place",     "version",        "providers",     "hide_window",
      "shaped:field,value", "save_token:token", "save_storage:form", "check_storage",
      "setup_store:provider,token,keyId,key", "pick_store:provider", "check_picked:form", "choose_folder",
      "start_move",     "stop_move",      "switch_store",  "remove_kept",
      "restore_from_store", "add_account:name,password", "list_accounts", "link_discord_user:id",
      "unlink_discord_user", "bind_discord:guild,account,justMe", "save_discord_switches:uploadForm,enrichUpload",
      "save_registration:mode,role", "capture_obs", "capture_sharex", "set_capture_account:account",
      "list_tokens",    "revoke_token:id", "make_auto_url", "set_drop_watch:on",
      "check_update",   "apply_update",
  };
  std::vector<std::string> got;
  std::set<std::string> inline_names;
  for (const auto& info : command_table()) {
    std::string row(info.name);
    // The first key gets a colon and later ones a comma, so save_cap with gb and hard becomes
    // "save_cap:gb,hard".
    for (std::size_t i = 0; i < info.arg_count; ++i) row += (i == 0 ? ":" : ",") + std::string(info.args[i].key);
    got.push_back(row);
    // Collected apart from the rows, so that a command moved between answering inline and running
    // as a task fails the last check.
    if (info.runs == Runs::Inline) inline_names.insert(std::string(info.name));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(inline_names, (std::set<std::string>{"shaped", "version", "providers", "hide_window"}));
}

// Every command, known or not, from any window but "main" is refused at once.
TEST(Dispatcher, OnlyTheSettingsWindowMayCall) {
  CommandRig r;
  std::vector<std::string> names;
  for (const auto& info : command_table()) names.emplace_back(info.name);
  // The unknown name must get the same refusal, so the window is checked before the name is looked
  // up.
  names.emplace_back("no_such_command");
  for (const auto& name : names) {
    // Near misses in case and spacing, and an empty label: only the exact text "main" passes.
    for (const char* label : {"update", "Main", "main ", ""}) {
      auto c = r.call(label, name);
      ASSERT_TRUE(c.handled) << name << " from " << label;
      // A wait of zero means the reply was there when the call returned, so no task was needed for
      // the refusal.
      ASSERT_TRUE(c.answered_within(0ms)) << name << " from " << label;
      // Commands that need arguments are called without them here and still answer "not allowed",
      // so the window check comes before the argument check too.
      EXPECT_EQ(c.reply.get(), std::unexpected(std::string("not allowed")));
    }
  }
  EXPECT_TRUE(r.shell.opened_uris().empty());
  EXPECT_EQ(r.shell.posted, 0);
}

TEST(Dispatcher, NamesMatchExactly) {
  CommandRig r;
  for (const char* name : {"UI_STATE", "Ui_state", "ui_state ", " ui_state", "ui_state\n", "", "versions"}) {
    // For a name it does not know, main_only returns false and leaves the responder uncalled, so
    // answering is left to its caller. handle_command below does that.
    bool answered = false;
    EXPECT_FALSE(main_only(r.ctx, "main", name, nlohmann::json::object(), [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered) << name;
  }
  // Through the shell's handler the unknown name gets the shell's own error.
  std::optional<std::expected<nlohmann::json, std::string>> got;
  handle_command(r.ctx, "main", "Ui_State", nlohmann::json::object(), [&](auto answer) { got = std::move(answer); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(std::string("command Ui_State not found")));
}

// A missing or mistyped argument is answered at once with the shell's
// argument error, without the App being locked and without any change.
TEST(Dispatcher, ArgumentErrorsLockNothingAndChangeNothing) {
  CommandRig r(fakes::AppRig::with(fakes::ready_config()));
  const Config before = r.rig.app().config();
  std::unique_lock hold(r.rig.shared->mutex);  // a body that locked would hang
  for (const auto& info : command_table()) {
    // Drops one argument at a time and keeps the others valid, so the error can only be about that
    // key.
    for (std::size_t drop = 0; drop < info.arg_count; ++drop) {
      const std::string key(info.args[drop].key);
      auto missing = valid_args(info);
      missing.erase(key);
      auto c = r.call("main", info.name, missing);
      ASSERT_TRUE(c.handled);
      ASSERT_TRUE(c.answered_within(0ms)) << info.name;
      EXPECT_EQ(c.reply.get(), std::unexpected("invalid args `" + key + "` for command `" + std::string(info.name) +
                                               "`: missing field `" + key + "`"));
      auto wrong = valid_args(info);
      // A null is not treated as missing: the key is there, so the answer is a type error. Only
      // the start of the text is compared, because what follows "expected" depends on the
      // argument's type.
      wrong[key] = nullptr;
      c = r.call("main", info.name, wrong);
      ASSERT_TRUE(c.answered_within(0ms)) << info.name;
      EXPECT_TRUE(c.reply.get().error().starts_with("invalid args `" + key + "` for command `" +
                                                    std::string(info.name) + "`: invalid type: null, expected "))
          << info.name;
    }
  }
  hold.unlock();
  // One comparison covers all the calls above, as none of them may have changed anything.
  EXPECT_EQ(r.rig.app().config(), before);
  EXPECT_EQ(r.rig.log_text(), "");
  EXPECT_TRUE(r.keep_awake_calls.empty());
}

TEST(Dispatcher, ArgumentErrorTexts) {
  CommandRig r;
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* error;
  };
  // Nothing is converted: "2" is no number and 1 is no boolean, though a whole number such as 2
  // passes where a number is expected. The text quotes a mistyped integer, float or boolean, but
  // for a string it gives just the type, so the string's content does not end up in the message.
  for (const auto& [name, args, error] : {
           Case{"save_cap", {{"gb", 2}}, "invalid args `hard` for command `save_cap`: missing field `hard`"},
           Case{"save_cap", {{"gb", "2"}, {"hard", true}},
                "invalid args `gb` for command `save_cap`: invalid type: string, expected a number"},
           Case{"save_cap", {{"gb", 2}, {"hard", 1}},
                "invalid args `hard` for command `save_cap`: invalid type: integer `1`, expected a boolean"},
           Case{"open", {{"place", true}},
                "invalid args `place` for command `open`: invalid type: boolean `true`, expected a string"},
           Case{"save_storage", {{"form", "r2"}},
                "invalid args `form` for command `save_storage`: invalid type: string, expected struct StorageForm"},
           Case{"check_picked", {{"form", 1.5}},
                "invalid args `form` for command `check_picked`: invalid type: floating point `1.5`, expected "
                "struct CardForm"},
           // The first missing argument in table order is the one named.
           Case{"setup_store", {{"token", "t"}},
                "invalid args `provider` for command `setup_store`: missing field `provider`"},
           // Arguments that are not an object lack every key.
           Case{"open", nlohmann::json::array({"logs"}), "invalid args `place` for command `open`: missing field `place`"},
       }) {
    EXPECT_EQ(r.run(name, args), std::unexpected(std::string(error))) << name;
  }
}

// A partial call must not be applied in part. The valid 9 GB is dropped with the rest because the
// arguments are checked before the body runs.
TEST(Dispatcher, SaveCapWithoutHardKeepsTheCap) {
  Config c = fakes::ready_config();
  c.cap = Cap{5'000'000'000, true};
  CommandRig r(fakes::AppRig::with(c));
  auto answer = r.run("save_cap", {{"gb", 9}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(r.rig.app().config().cap, (Cap{5'000'000'000, true}));
  // The monitor was not asked for a new reading either, so nothing after the argument check ran.
  EXPECT_FALSE(r.rig.app().monitor.stats_refresh);
}

// The four small commands answer before main_only returns.
TEST(Dispatcher, InlineCommandsAnswerAtOnce) {
  CommandRig r;
  // The window starts visible, so that hiding it is a change the test can see.
  r.shell.windows["main"] = true;
  std::unique_lock hold(r.rig.shared->mutex);  // they take no lock
  auto version = r.call("main", "version");
  ASSERT_TRUE(version.answered_within(0ms));
  EXPECT_EQ(version.reply.get()->get<std::string>(), "Tovlane 0.9.19 · server v2026.10.28");
  auto providers = r.call("main", "providers");
  ASSERT_TRUE(providers.answered_within(0ms));
  // A list of pairs, not an object, so the order of the providers is part of the answer and is
  // compared as text.
  EXPECT_EQ(providers.reply.get()->dump(),
            R"([["r2","Cloudflare R2"],["b2","Backblaze B2"],["s3","Amazon S3"],["other","Another bucket"]])");
  auto hide = r.call("main", "hide_window");
  ASSERT_TRUE(hide.answered_within(0ms));
  EXPECT_TRUE(hide.reply.get()->is_null());
  EXPECT_FALSE(r.shell.windows.at("main"));
  // Hiding the window is posted to the shell, and this is the one post after three inline
  // commands.
  EXPECT_EQ(r.shell.posted, 1);
  auto shaped = r.call("main", "shaped", {{"field", "key"}, {"value", "abc"}});
  ASSERT_TRUE(shaped.answered_within(0ms));
  EXPECT_EQ(*shaped.reply.get(), true);
}

TEST(Dispatcher, ShapedChecksASecretsShape) {
  // Kept apart from the filler so that the lengths in the cases count only the characters after
  // the prefix.
  const std::string prefix = "tvp_";
  struct Case {
    const char* field;
    std::string value;
    bool shaped;
  };
  // Outer white space is trimmed first. A key must then be non-empty with no white space or NUL
  // inside; a token is the prefix plus 20 to 200 letters, digits, "_" or "-", so 19 and 201 fail.
  // Some literals are split because a hex escape would otherwise swallow a following a or c, and
  // the NUL case gives its length because the string would otherwise end at the NUL.
  for (const auto& [field, value, shaped] : {
           Case{"key", " abc ", true},
           Case{"key", "a b", false},
           Case{"key", "", false},
           Case{"key", "   ", false},
           Case{"key", "\xC2\xA0" "abc", true},      // only a leading no-break space
           Case{"key", "ab\xE3\x80\x80" "c", false},  // an ideographic space inside
           Case{"key", "ab\tc", false},
           Case{"key", std::string("ab\0c", 4), false},  // a NUL would cut the key short
           Case{"Key", "abc", false},
           Case{"secret", "abc", false},
           Case{"token", prefix + std::string(20, 'A'), true},
           Case{"token", " " + prefix + "aZ09_-" + std::string(14, 'x') + "\n", true},
           Case{"token", prefix + std::string(19, 'a'), false},
           Case{"token", prefix + std::string(200, 'a'), true},
           Case{"token", prefix + std::string(201, 'a'), false},
           Case{"token", prefix + "." + std::string(20, 'a'), false},
           Case{"token", "TVP_" + std::string(20, 'a'), false},
       }) {
    // The marks around the value make outer spaces visible when a case fails.
    EXPECT_EQ(shaped_answer(field, value), shaped) << field << " «" << value << "»";
  }
  // Through the dispatcher the answer is a JSON boolean.
  CommandRig r;
  EXPECT_EQ(r.run("shaped", {{"field", "token"}, {"value", prefix + std::string(20, 'a')}}), nlohmann::ordered_json(true));
}

TEST(Dispatcher, LaterFeaturesAnswerThatTheyAreNotBuilt) {
  CommandRig r;
  // A command that is not in this set has to answer NOT_BUILT, so a new table row fails here until
  // it is listed or answers that way.
  const std::set<std::string> built = {"ui_state", "start", "stop", "quit", "save_cap", "save_settings", "open",
                                       "version", "providers", "hide_window", "shaped",
                                       // the live store and the picked card
                                       "save_storage", "check_storage", "pick_store", "check_picked",
                                       "choose_folder",
                                       // the server's administration
                                       "save_token", "add_account", "list_accounts", "link_discord_user",
                                       "unlink_discord_user", "bind_discord", "save_discord_switches",
                                       "save_registration", "capture_obs", "capture_sharex", "set_capture_account",
                                       "list_tokens", "revoke_token", "make_auto_url", "set_drop_watch",
                                       // the move, the kept keys and restore
                                       "start_move", "stop_move", "switch_store", "remove_kept",
                                       "restore_from_store",
                                       // the guided set-up
                                       "setup_store",
                                       // the self-update
                                       "check_update", "apply_update"};
  for (const auto& info : command_table()) {
    if (built.contains(std::string(info.name))) continue;
    // Valid arguments are needed to get past the argument check, whose error would otherwise come
    // first.
    EXPECT_EQ(r.run(info.name, valid_args(info)), std::unexpected(std::string(NOT_BUILT))) << info.name;
  }
}

TEST(Dispatcher, TheViewAnswerKeepsItsKeyOrder) {
  CommandRig r;
  auto answer = r.run("ui_state");
  ASSERT_TRUE(answer && *answer);
  std::vector<std::string> keys;
  // An ordered_json gives its items in the order they were inserted. A plain json object would
  // sort them by key and put "capture" first.
  for (const auto& [key, value] : (*answer)->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "public_url", "local_url", "running", "tray", "route",
                                            "token", "storage", "discord", "settings", "update", "capture",
                                            "problems", "generation"}));
}

// Two reads at once: each waits for its own hold of the lock, and both answer.
TEST(Dispatcher, TwoUiStateCallsAtOnceBothAnswer) {
  CommandRig r;
  // Held by the test so that both calls are under way before either can read the App.
  std::unique_lock hold(r.rig.shared->mutex);
  auto first = r.call("main", "ui_state");
  auto second = r.call("main", "ui_state");
  ASSERT_TRUE(first.handled && second.handled);
  // The short wait shows that the call is held up by the lock. The second call needs no wait of
  // its own, as the same time has passed for it.
  EXPECT_FALSE(first.answered_within(50ms));
  EXPECT_FALSE(second.answered_within(0ms));
  hold.unlock();
  // The long limit is only for slow machines; the wait ends as soon as the reply is there.
  ASSERT_TRUE(first.answered_within(30s));
  ASSERT_TRUE(second.answered_within(30s));
  ASSERT_TRUE(first.reply.get().has_value() && second.reply.get().has_value());
  // The same picture of the App, and so the same number.
  EXPECT_EQ(*first.reply.get(), *second.reply.get());
}

// A body waiting on a hung job holds neither the App nor the other commands up.
TEST(Dispatcher, AHungBlockingJobNeverBlocksOtherCommands) {
  CommandRig r;
  // Declared after the rig and so destroyed before it. If an assertion leaves the test early, the
  // abandoned promise makes the shared future ready and the hung job can still end.
  std::promise<void> release;
  // A shared future can be copied, so each closure holds its own copy and none depends on this
  // local variable.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> waiting;
  // A command body in the shape every blocking body has: lock, copy, unlock, wait.
  ASSERT_TRUE(r.pool.submit([&, released] {
    { std::lock_guard lock(r.rig.shared->mutex); }
    // Signalled after the lock is let go and just before the blocking wait, so the calls below
    // start with the lock already free.
    waiting.set_value();
    (void)run_blocking(r.pool, [released] {
      // Stands for a job that hangs: it ends only when the test sets the promise.
      released.wait();
      return std::expected<int, std::string>(0);
    });
  }));
  waiting.get_future().wait();
  // Even rounds call version, which answers inline; odd rounds call ui_state, which needs both a
  // task and the App's lock. Both kinds must get through while the job hangs.
  for (int i = 0; i < 8; ++i) {
    auto answer = r.run(i % 2 ? "ui_state" : "version");
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->has_value());
  }
  release.set_value();
}

// A responder that throws is the shell's problem; the dispatcher survives it.
TEST(Dispatcher, AThrowingResponderIsContained) {
  CommandRig r;
  // An inline command calls its responder on this thread, so the exception has to be caught inside
  // main_only, which still reports the command as handled.
  EXPECT_TRUE(main_only(r.ctx, "main", "version", nlohmann::json::object(),
                        [](Answer) { throw std::runtime_error("page gone"); }));
  std::promise<void> done;
  EXPECT_TRUE(main_only(r.ctx, "main", "ui_state", nlohmann::json::object(), [&](Answer) {
    // Set before the throw, so the test knows that the responder ran in the task and did not just
    // time out.
    done.set_value();
    throw std::runtime_error("page gone");
  }));
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  // One more call must still be answered, which shows that the exception did not take the
  // dispatcher's tasks down with it.
  EXPECT_TRUE(r.run("ui_state"));
}

}  // namespace
