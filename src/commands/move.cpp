// The storage move, the store switch, the kept keys and restore: the command
// bodies. Each takes the App lock for its own steps only; the restore waits
// for the server to stop, and runs, with the lock released.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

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

bool supervisor_idle(CommandContext& ctx) {
  std::lock_guard lock(ctx.shared.mutex);
  return std::holds_alternative<Phase::Idle>(ctx.shared.app.supervisor.phase.value);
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
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // A guided set-up may still make the live store anew, and its doctor or
    // dry run runs the server meanwhile.
    if (app.supervisor.updating || app.restoring || app.setup.running() ||
        !std::holds_alternative<MoveNote::None>(move_summary(app).value)) {
      return std::unexpected("not now");
    }
    auto built = app.server_env();
    if (!built) return std::unexpected(std::move(built.error()));
    env = std::move(*built);
    app.restoring = true;
    mark.emplace(ctx.shared);
    stop_wait = app.restore_stop_wait;
    app.supervisor.restart_after_stop = false;
    app.supervisor.stop();
    app.log("restore: stopping the server for the snapshot");
    program = app.server_program();
  }
  // The ticker carries the stop out; this waits without the lock.
  for (std::chrono::milliseconds waited{0}; !supervisor_idle(ctx); waited += RESTORE_PAUSE) {
    if (waited >= stop_wait) {
      std::lock_guard lock(ctx.shared.mutex);
      mark->end(ctx.shared.app);
      ctx.shared.app.supervisor.start();
      ctx.shared.app.log("restore: the server did not stop in time; started again, nothing restored");
      return std::unexpected("the server did not stop in time; nothing was restored");
    }
    std::this_thread::sleep_for(RESTORE_PAUSE);
  }
  auto restored = run_blocking(ctx.pool, [&program, &env]() -> std::expected<std::string, std::string> {
    auto out = run_restore_from_store(program, env);
    if (!out) return std::unexpected(out.error().sentence());
    return std::move(*out);
  });

  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // Whatever became of the restore, the server runs again.
  mark->end(app);
  app.supervisor.start();
  if (restored) {
    app.log("restore: " + *restored + "; starting the server on it");
    return view(app);
  }
  app.log("restore: refused: " + restored.error() + "; starting the server again");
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
