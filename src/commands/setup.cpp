// The guided bucket set-up: `setup_store` checks the pasted credential and
// starts the flow; `run_store_setup` carries it out on the blocking pool (the
// provider's conversation, the new key pair stored, the configuration or the
// picked card, the server's doctor and, for a picked card, the move's dry
// run), reporting only through the App's set-up record, the log and
// "tovlane://changed". The App lock is never held across a request, a doctor
// run or a wait. The pasted credential is wiped on every path.
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "commands/events.hpp"
#include "commands/features.hpp"
#include "interface/ui.hpp"
#include "storage/migrate.hpp"
#include "storage/picked.hpp"
#include "storage/providers/bootstrap.hpp"
#include "storage/storage.hpp"
#include "storage/store_rules.hpp"
#include "storage/store_setup.hpp"
#include "supervision/doctor.hpp"
#include "supervision/env.hpp"

namespace tovlane {
namespace {

// The doctor is asked at most this many times while it reads "denied".
constexpr int DOCTOR_RUNS = 4;
constexpr std::string_view MOVE_UNDER_WAY = "a move is under way";

struct SetupRequest {
  PastedCredential pasted;
  SetupSettings settings;
  bool into_next = false;  // a live store is in use: the bucket becomes the picked card
};

// A later step failed: the log says why, a running set-up ends "unavailable".
void fail_flow(SharedApp& shared, std::string_view text) {
  std::lock_guard lock(shared.mutex);
  shared.app.log("storage: set up: " + std::string(text));
  if (shared.app.setup.running()) shared.app.setup.state = "unavailable";
}

// Stores the made pair under two entries; the store's refusal text.
std::optional<std::string> store_pair(App& app, std::string_view access_entry, std::string_view secret_entry,
                                      const MadeStore& made) {
  CredentialStore* store = app.supervisor.credentials.get();
  if (store == nullptr) return CredentialError{CredentialError::Kind::NoStore, {}}.text();
  if (auto set = store->set(access_entry, made.access_key_id); !set) return app.credential_refusal(set.error());
  if (auto set = store->set(secret_entry, made.secret_key); !set) return app.credential_refusal(set.error());
  return std::nullopt;
}

// Runs the doctor until its bucket check reads something other than "denied"
// (at most four runs); the last report, or why the server could not run.
std::expected<DoctorReport, std::string> doctor_until_settled(const std::string& program, const EnvMap& env,
                                                              std::chrono::milliseconds wait) {
  for (int run = 1;; ++run) {
    auto report = run_doctor(program, env);
    if (!report) return std::unexpected("could not run the check: " + report.error());
    if (run == DOCTOR_RUNS || bucket_card_verdict(*report) != "denied") return report;
    std::this_thread::sleep_for(wait);
  }
}

// The part of the flow after the conversation succeeded: stores and checks
// the made bucket. The error text fails the flow.
std::expected<void, std::string> settle_made_store(CommandContext& ctx, const SetupRequest& request,
                                                   const std::string& label, const MadeStore& made) {
  SharedApp& shared = ctx.shared;
  std::string program;
  EnvMap env;
  Storage card;
  {
    std::lock_guard lock(shared.mutex);
    App& app = shared.app;
    app.setup.deleted = made.deleted.kind == DeleteOutcome::Kind::Deleted;
    app.setup.unanswered = made.deleted.kind == DeleteOutcome::Kind::NotDone;
    app.setup.said = made.deleted.kind == DeleteOutcome::Kind::Refused ? made.deleted.text : "";
    Config next = app.config();
    const std::string key_prefix = next.storage.key_prefix;
    if (request.into_next) {
      // A move under way reads the picked card and its "-next" keys: neither
      // changes under it, and the move is never reset from here.
      if (move_under_way(app.move.stage)) return std::unexpected(std::string(MOVE_UNDER_WAY));
      if (auto refused = store_pair(app, "s3-access-next", "s3-secret-next", made)) return std::unexpected(*refused);
      card = storage_from_setup(made.provider, made.endpoint, made.bucket, false, key_prefix);
      app.picked.card = card;
      app.picked.check.clear();
      ++app.picked.generation;
      reset_move_state(app.move);
    } else {
      if (auto refused = store_pair(app, "s3-access", "s3-secret", made)) return std::unexpected(*refused);
      next.storage = Storage{};
      next.storage.provider = made.provider;
      next.storage.endpoint = made.endpoint;
      next.storage.bucket = made.bucket;
      next.storage.key_prefix = key_prefix;
      if (auto saved = app.save_config(std::move(next)); !saved) return std::unexpected(saved.error());
      (void)app.restart_on_saved_values();
    }
    set_setup_step(app.setup, 2);
    app.log("storage: set up: " + label + ": " + made.bucket + " and its key made; checking");
    if (request.into_next) {
      auto built = probe_next_env(app.config(), app.paths(), *app.supervisor.credentials, app.oneshot_hardware, card);
      if (!built) return std::unexpected(built.error().message());
      env = std::move(*built);
    } else {
      auto built = app.server_env();
      if (!built) return std::unexpected(built.error());
      env = std::move(*built);
    }
    program = app.server_program();
  }
  emit_changed(ctx.shell);

  auto report = doctor_until_settled(program, env, request.settings.denied_wait);
  if (!report) return std::unexpected(report.error());
  const std::string verdict = bucket_card_verdict(*report);

  std::vector<std::string> args;
  {
    std::lock_guard lock(shared.mutex);
    App& app = shared.app;
    if (!request.into_next) {
      record_store_check(app, *report);
      set_setup_state(app.setup, app.store_check && app.store_check->verdict == "ok", verdict);
      return {};
    }
    if (move_under_way(app.move.stage)) return std::unexpected(std::string(MOVE_UNDER_WAY));
    app.log("storage: " + label + " is " + verdict);
    if (verdict == "unavailable") {
      for (const auto& line : check_run_lines(*report, sensitive_values(env))) app.log(line);
    }
    app.picked.check = verdict;
    reset_move_state(app.move);
    if (verdict != "writable") {
      set_setup_state(app.setup, false, verdict);
      return {};
    }
    auto built = migrate_env(app.config(), app.paths(), *app.supervisor.credentials, app.oneshot_hardware, card);
    if (!built) return std::unexpected(built.error().message());
    env = std::move(*built);
    args = migrate_args(app.paths().state, "s3", true);
  }
  auto plan = run_once(program, args, env, MIGRATE_PLAN_LIMIT);
  if (!plan) return std::unexpected(plan.error());
  std::lock_guard lock(shared.mutex);
  App& app = shared.app;
  if (move_under_way(app.move.stage)) return std::unexpected(std::string(MOVE_UNDER_WAY));
  if (auto refused = plan_verdict(app.move, *plan, sensitive_values(env))) return std::unexpected(*refused);
  set_setup_state(app.setup, true, "");
  return {};
}

// The blocking-pool body of the set-up.
void run_store_setup(CommandContext& ctx, SetupRequest& request) {
  SharedApp& shared = ctx.shared;
  const std::string label(provider_label(request.pasted.provider));
  const std::string bucket = request.settings.bucket_name ? request.settings.bucket_name() : new_bucket_name();
  const SetupCallbacks report{
      [&](int step) {
        {
          std::lock_guard lock(shared.mutex);
          const std::string was = shared.app.setup.state;
          set_setup_step(shared.app.setup, step);
          // The command already said the first step; a step is logged once.
          if (shared.app.setup.state != was) shared.app.log("storage: set up: " + label + ": " + shared.app.setup.state);
        }
        emit_changed(ctx.shell);
      },
      [&](std::string_view line) {
        std::lock_guard lock(shared.mutex);
        shared.app.log(line);
      }};

  Bootstrap made = [&]() -> Bootstrap {
    auto client = ProviderClient::build(request.settings.hosts, request.settings.request_timeout);
    if (!client) return std::unexpected(SetupError{SetupError::Kind::Unanswered, client.error()});
    return bootstrap_bucket(*client, request.pasted, bucket, report);
  }();
  request.pasted.token.clear();
  request.pasted.key_id.clear();
  request.pasted.key.clear();

  if (!made) {
    const SetupError& e = made.error();
    const bool refused = e.kind == SetupError::Kind::Refused;
    {
      std::lock_guard lock(shared.mutex);
      App& app = shared.app;
      app.setup.state = refused ? "refused" : "unreachable";
      // What could not be reached is named (the transport's text, with the
      // pasted values already taken out), so the page can say it.
      app.setup.said = e.text;
      app.log("storage: set up: " + label + (refused ? " refused: " : " did not answer: ") + e.text);
    }
    emit_changed(ctx.shell);
    return;
  }
  if (auto settled = settle_made_store(ctx, request, label, *made); !settled) fail_flow(shared, settled.error());
  emit_changed(ctx.shell);
}

Answer setup_store(CommandContext& ctx, TakenArgs& args) {
  const std::string provider_arg(args.text(0));
  SetupRequest request;
  request.pasted.token = args.secret(1);
  request.pasted.key_id = args.secret(2);
  request.pasted.key = args.secret(3);

  const int cloud = cloud_provider_index(trim(provider_arg));
  if (cloud != 0 && cloud != 1) return std::unexpected(provider_arg + " has no set up");
  request.pasted.provider = cloud == 0 ? "r2" : "b2";
  const PastedCredential& p = request.pasted;
  const bool given = cloud == 0 ? !is_blank(p.token.view()) : !is_blank(p.key_id.view()) && !is_blank(p.key.view());
  if (!given) return std::unexpected(std::string("not set"));

  const std::string label(provider_label(p.provider));
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // A restore keeps the server down on the live store it began with: no
    // set-up makes a new live store or runs the server's doctor meanwhile.
    if (app.restoring) return std::unexpected(std::string("not now"));
    const Storage& live = app.config().storage;
    const bool in_use = live.complete() && (app.keys_set() || is_folder_store(live));
    if (in_use && store_provider(live) == p.provider) return std::unexpected(std::string("on now"));
    if (in_use) {
      if (auto refusal = pick_card(app, p.provider)) return std::unexpected(std::move(*refusal));
      request.into_next = true;
    }
    if (app.setup.running()) return std::unexpected(std::string("not now"));
    request.settings = app.setup_settings;
    app.setup = App::SetupState{};
    app.setup.provider = p.provider;
    set_setup_step(app.setup, 0);
    app.log("storage: set up: " + label + ": " + app.setup.state);
  }

  auto ran = run_blocking(ctx.pool, [&]() -> std::expected<void, std::string> {
    run_store_setup(ctx, request);
    return {};
  });
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  if (!ran) {
    app.log("storage: set up: the flow ended early: " + ran.error());
    if (app.setup.running()) app.setup.state = "unavailable";
  }
  return build_ui_state(app).to_json();
}

}  // namespace

std::optional<Answer> setup_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  if (name == "setup_store") return setup_store(ctx, args);
  return std::nullopt;
}

}  // namespace tovlane
