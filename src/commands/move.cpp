// The storage move, the store switch, the kept keys and restore: the command
// bodies. Each takes the App lock for its own steps only; the restore waits
// for the server to stop, and runs, with the lock released.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "commands/features.hpp"
#include "interface/ui.hpp"
#include "storage/move.hpp"
#include "storage/restore.hpp"
#include "storage/store_switch.hpp"

namespace tovlane {
namespace {

// How often the restore looks whether both children are down (how long it
// waits is the App's `restore_stop_wait`).
constexpr std::chrono::milliseconds RESTORE_PAUSE{250};

Answer view(App& app) { return build_ui_state(app).to_json(); }

// Runs a body on the App, locked; its refusal is the answer, else the view.
template <class F>
Answer locked_then_view(CommandContext& ctx, F&& body) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  if (auto done = body(app); !done) return std::unexpected(std::move(done.error()));
  return view(app);
}

// What the restore's wait for the stop found, in one look under the lock.
enum class StopLook : std::uint8_t { Down, Waiting, OtherRuns, Quitting };

// Down once both children are down and no other run of the server is still
// at work on the data folder the restore is about to replace.
StopLook look_at_the_stop(CommandContext& ctx) {
  std::lock_guard lock(ctx.shared.mutex);
  const App& app = ctx.shared.app;
  if (app.supervisor.quitting) return StopLook::Quitting;
  if (!std::holds_alternative<Phase::Idle>(app.supervisor.phase.value)) return StopLook::Waiting;
  return app.server_runs.under_way() == 0 ? StopLook::Down : StopLook::OtherRuns;
}

// The rest of a restore's last log line: whether the server starts again.
std::string_view after_restore(const App& app, bool start, std::string_view starting) {
  if (start) return starting;
  if (app.supervisor.quitting) return "; the app is quitting, so the server is not started";
  return "; the server stays stopped, as asked";
}

// The App's restore mark, set while the restore runs: taken off with the
// App locked when the restore starts the server again (`end`), or, on any
// other way out, when this goes.
class RestoreMark {
 public:
  explicit RestoreMark(SharedApp& shared) : shared_(shared) {}
  RestoreMark(const RestoreMark&) = delete;
  RestoreMark& operator=(const RestoreMark&) = delete;
  ~RestoreMark() {
    if (ended_) return;
    std::lock_guard lock(shared_.mutex);
    shared_.app.restoring = false;
  }
  // With the App locked.
  void end(App& app) {
    app.restoring = false;
    ended_ = true;
  }

 private:
  SharedApp& shared_;
  bool ended_ = false;
};

Answer restore_from_store(CommandContext& ctx) {
  std::string program;
  EnvMap env;
  std::chrono::milliseconds stop_wait{};
  std::optional<RestoreMark> mark;
  std::stop_token cut;
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // A guided set-up may still make the live store anew, and its doctor or
    // dry run runs the server meanwhile. A quit under way would end the app
    // in the middle of the restore.
    if (app.supervisor.updating || app.supervisor.quitting || app.restoring || app.setup.running() ||
        !std::holds_alternative<MoveNote::None>(move_summary(app).value)) {
      return std::unexpected("not now");
    }
    auto built = app.server_env();
    if (!built) return std::unexpected(std::move(built.error()));
    env = std::move(*built);
    app.restoring = true;
    app.restore_stop_asked = false;
    app.restore_cut = std::stop_source();
    cut = app.restore_cut.get_token();
    mark.emplace(ctx.shared);
    stop_wait = app.restore_stop_wait;
    app.supervisor.restart_after_stop = false;
    app.supervisor.stop();
    app.log("restore: stopping the server for the snapshot");
    program = app.server_program();
  }
  // The ticker carries the stop out; this waits without the lock.
  bool runs_logged = false;
  for (std::chrono::milliseconds waited{0};; waited += RESTORE_PAUSE) {
    const StopLook look = look_at_the_stop(ctx);
    if (look == StopLook::Down) break;
    if (look == StopLook::OtherRuns && !std::exchange(runs_logged, true)) {
      std::lock_guard lock(ctx.shared.mutex);
      ctx.shared.app.log("restore: the server is down; waiting for its other runs to end");
    }
    if (look == StopLook::Quitting) {
      std::lock_guard lock(ctx.shared.mutex);
      mark->end(ctx.shared.app);
      ctx.shared.app.log("restore: the app is quitting; nothing restored");
      return std::unexpected("the app is quitting; nothing was restored");
    }
    if (waited >= stop_wait) {
      std::lock_guard lock(ctx.shared.mutex);
      App& app = ctx.shared.app;
      mark->end(app);
      // The server itself may be down while another run still holds the folder.
      const std::string what = look == StopLook::OtherRuns ? "the server's other runs did not end in time"
                                                           : "the server did not stop in time";
      if (!app.restore_stop_asked) {
        app.supervisor.start();
        app.log("restore: " + what + "; started again, nothing restored");
      } else {
        app.log("restore: " + what + "; nothing restored");
      }
      return std::unexpected(what + "; nothing was restored");
    }
    std::this_thread::sleep_for(RESTORE_PAUSE);
  }
  auto restored = run_blocking(ctx.pool, [&program, &env, &cut]() -> std::expected<std::string, std::string> {
    auto out = run_restore_from_store(program, env, RESTORE_RUN_LIMIT, cut);
    if (!out) return std::unexpected(out.error().sentence());
    return std::move(*out);
  });

  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  mark->end(app);
  if (!restored && cut.stop_requested()) {
    // Ended by a quit that could wait no longer: what the folder holds now is
    // neither the old data nor the snapshot.
    app.log("restore: cut short by the quit; the snapshot was not wholly restored: run the restore again");
    return std::unexpected("the restore was cut short by the quit; run it again");
  }
  // Whatever became of the restore, the server runs again, unless the owner
  // stopped it meanwhile or the app is quitting.
  const bool start = !app.restore_stop_asked && !app.supervisor.quitting;
  if (start) app.supervisor.start();
  if (restored) {
    app.log("restore: " + *restored + std::string(after_restore(app, start, "; starting the server on it")));
    return view(app);
  }
  app.log("restore: refused: " + restored.error() + std::string(after_restore(app, start, "; starting the server again")));
  return std::unexpected(std::move(restored.error()));
}

}  // namespace

std::optional<Answer> move_commands(CommandContext& ctx, std::string_view name, TakenArgs&) {
  if (name == "start_move") return locked_then_view(ctx, [](App& app) { return start_move(app); });
  if (name == "stop_move") return locked_then_view(ctx, [](App& app) { return stop_move(app); });
  if (name == "switch_store") return locked_then_view(ctx, [](App& app) { return switch_store(app); });
  if (name == "remove_kept") return locked_then_view(ctx, [](App& app) { return remove_kept(app); });
  if (name == "restore_from_store") return restore_from_store(ctx);
  return std::nullopt;
}

}  // namespace tovlane
