// An App, a recording shell and a blocking pool wired into the command
// dispatcher, with calls that wait for their answers. For the application
// library's tests and the benchmarks.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "commands/app.hpp"
#include "main/dispatcher.hpp"
#include "support/fakes.hpp"

namespace tovlane::fakes {

class CommandRig {
 public:
  CommandRig() : CommandRig(AppRig::Options{}) {}
  explicit CommandRig(AppRig::Options options)
      : rig(std::move(options)),
        ctx{.shared = *rig.shared,
            .shell = shell,
            .pool = pool,
            .set_keep_awake =
                [this](bool on) {
                  std::lock_guard lock(shell.mutex);
                  keep_awake_calls.push_back(on);
                  return keep_awake_ok;
                },
            .app_version = "0.9.19"} {}

  // One call as the shell delivers it. `handled` is main_only's answer;
  // `reply` settles when the call is answered.
  struct Call {
    bool handled = false;
    std::shared_future<Answer> reply;
    bool answered_within(std::chrono::milliseconds wait) const {
      return reply.wait_for(wait) == std::future_status::ready;
    }
  };
  Call call(std::string_view label, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    Call c;
    c.reply = promise->get_future().share();
    c.handled = main_only(ctx, label, name, std::move(args),
                          [promise](Answer answer) { promise->set_value(std::move(answer)); });
    return c;
  }
  // A call from the settings window, waited for (at most ten seconds).
  std::optional<Answer> run(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto c = call("main", name, std::move(args));
    if (!c.handled || !c.answered_within(std::chrono::seconds(10))) return std::nullopt;
    return c.reply.get();
  }

  AppRig rig;
  FakeShell shell;
  BlockingPool pool;
  std::vector<bool> keep_awake_calls;
  bool keep_awake_ok = true;
  CommandContext ctx;
};

}  // namespace tovlane::fakes
