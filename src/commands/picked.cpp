// The picked card's commands: pick a card, check it (a bucket with the
// server's doctor and a dry run, a folder with the probe file, its free space
// and a dry run), and choose a folder. A check whose card changed while it
// ran answers the view as it now stands and records nothing.
#include <mutex>

#include "base/path_forms.hpp"
#include "base/text.hpp"
#include "commands/storage.hpp"
#include "interface/folder_chooser.hpp"
#include "interface/ui.hpp"
#include "storage/picked.hpp"
#include "storage/storage.hpp"
#include "storage/store_rules.hpp"
#include "supervision/env.hpp"

namespace tovlane {
namespace {

// A blocking run's two ways to fail: the job's own error (inner) and the pool's (outer).
template <class T>
using Blocking = std::expected<std::expected<T, std::string>, std::string>;

// Reads the App as it stands, so the caller must already hold the App lock.
Answer view(App& app) { return build_ui_state(app).to_json(); }

// The dry run of a move to the card, with the App lock released.
Blocking<RunOutput> run_move_plan(CommandContext& ctx, std::string program, std::vector<std::string> args,
                                  EnvMap env) {
  return run_blocking(ctx.pool, [program = std::move(program), args = std::move(args),
                                 env = std::move(env)]() -> Blocking<RunOutput> {
    return run_once(program, args, env, MIGRATE_PLAN_LIMIT);
  });
}

// Works in three locked steps with two unlocked runs between them: pick the card and build the
// doctor's environment, run the doctor, record its verdict, run the dry run, record the plan. The
// generation taken in the first step is tested again after each run, since the card can change
// whenever the lock is free.
Answer check_bucket_card(CommandContext& ctx, const CardForm& form, std::string_view provider) {
  const std::string label(provider_label(provider));
  std::string program;
  EnvMap env;
  std::uint64_t generation = 0;
  // Declared outside the locked blocks so that it lives until the function returns and covers both
  // runs.
  ServerRunLease lease;  // the doctor and the dry run run the server on its data folder
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    if (app.restoring) return std::unexpected(std::string("not now"));
    // The shape is judged after fill_from_kept, so what the kept configuration supplies counts. A
    // card refused for its shape returns before pick_card and leaves the earlier pick alone.
    Storage card = bucket_card(form, provider, app.config().storage);
    fill_from_kept(card, app.config());
    if (auto refusal = check_store_shape(card)) return std::unexpected(std::move(*refusal));
    if (auto refusal = pick_card(app, provider)) return std::unexpected(std::move(*refusal));
    CredentialStore* store = app.supervisor.credentials.get();
    if (store == nullptr) return std::unexpected(CredentialError{CredentialError::Kind::NoStore, {}}.text());
    // Typed keys go under the "-next" entries. The live store's keys are saved under "s3-access"
    // and "s3-secret", so checking a card does not write over them.
    const auto typed = store_typed_keys(store, "s3-access-next", form.access_key, "s3-secret-next", form.secret_key);
    if (!typed) return std::unexpected(app.credential_refusal(typed.error()));
    const auto reused = reuse_kept_keys(*store, app.config(), provider);
    if (!reused) return std::unexpected(reused.error());
    if (*reused) app.log("storage: the kept bucket keys are this Check's");
    app.picked.card = card;
    // Marks this check as the newest. If the count was 4, this check holds 5; a second check or a
    // bucket set-up then raises it to 6, and this one, still asking about 5, finds itself out of
    // date.
    generation = ++app.picked.generation;
    app.log("storage: checking " + label);
    auto built = probe_next_env(app.config(), app.paths(), *store, app.oneshot_hardware, card);
    if (!built) return std::unexpected(built.error().message());
    env = std::move(*built);
    program = app.server_program();
    lease = app.server_runs.lease();
  }

  // Taken before env is moved into the job below; the log lines of an "unavailable" verdict need
  // these values later.
  const auto secrets = sensitive_values(env);
  auto report = run_blocking(ctx.pool, [program, env = std::move(env)]() -> Blocking<DoctorReport> {
    return run_doctor(program, env);
  });
  if (!report) return std::unexpected(std::move(report.error()));
  if (!*report) return std::unexpected("could not run the check: " + report->error());
  const std::string verdict = bucket_card_verdict(**report);

  std::vector<std::string> args;
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // Stands before the log line and the writes, so an outdated verdict leaves no trace on the
    // newer card.
    if (!still_current(app, generation)) return view(app);
    app.log("storage: " + label + " is " + verdict);
    // The page sends the owner here for the whole run.
    if (verdict == "unavailable") {
      for (const auto& line : check_run_lines(**report, secrets)) app.log(line);
    }
    app.picked.check = verdict;
    // An earlier plan does not outlast a new verdict. Only "writable" goes on to the dry run; any
    // other verdict is recorded and ends the check here.
    reset_move_state(app.move);
    if (verdict != "writable") return view(app);
    auto built = migrate_env(app.config(), app.paths(), *app.supervisor.credentials, app.oneshot_hardware,
                             *app.picked.card);
    if (!built) return view(app);
    env = std::move(*built);
    args = migrate_args(app.paths().state, "s3", true);
  }

  // The environment was rebuilt for the move, so its sensitive values are gathered afresh, and
  // before env is moved away.
  const auto given = sensitive_values(env);
  auto plan = run_move_plan(ctx, program, std::move(args), std::move(env));
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return std::unexpected(std::move(plan->error()));
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // The dry run gave the card a second chance to change, so the generation is tested again before
  // the plan is recorded.
  if (!still_current(app, generation)) return view(app);
  if (auto refused = plan_verdict(app.move, **plan, given)) return std::unexpected(std::move(*refused));
  return view(app);
}

// Needs one unlocked run where the bucket check needs two, because the folder probe brings its own
// dry run back with it.
Answer check_folder_card(CommandContext& ctx, const CardForm& form) {
  Storage card;
  std::string program;
  std::string state_dir;
  EnvMap env;
  std::uint64_t generation = 0;
  ServerRunLease lease;  // the dry run runs the server on its data folder
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    if (app.restoring) return std::unexpected(std::string("not now"));
    std::string folder(trim(form.folder));
    // A blank field means the folder where the chooser would open, so checking without typing
    // still has a target.
    if (folder.empty()) folder = folder_start_dir(app.picked, app.config(), app.paths().capture);
    if (is_folder_store(app.config().storage)) return std::unexpected("on now");
    if (auto refusal = relative_folder_refusal(folder)) return std::unexpected(std::move(*refusal));
    if (auto refusal = pick_card(app, "local")) return std::unexpected(std::move(*refusal));
    // The folder card takes over the live store's key prefix.
    card = folder_storage(folder, app.config().storage.key_prefix);
    app.picked.card = card;
    generation = ++app.picked.generation;
    app.log("storage: checking a folder");
    CredentialStore* store = app.supervisor.credentials.get();
    if (store == nullptr) return std::unexpected(CredentialError{CredentialError::Kind::NoStore, {}}.text());
    auto built = migrate_env(app.config(), app.paths(), *store, app.oneshot_hardware, card);
    if (!built) return std::unexpected(built.error().message());
    env = std::move(*built);
    program = app.server_program();
    state_dir = app.paths().state;
    lease = app.server_runs.lease();
  }

  // Must come before the lambda below, which moves env away.
  const auto given = sensitive_values(env);
  auto probe = run_blocking(ctx.pool, [card, program, state_dir, env = std::move(env)]() -> Blocking<FolderProbe> {
    return check_move_folder(card, program, env, state_dir);
  });
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (!*probe) return std::unexpected(std::move(probe->error()));
  FolderVerdict verdict = target_folder_verdict(**probe, given);

  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  if (!still_current(app, generation)) return view(app);
  app.log("storage: the folder is " + verdict.verdict);
  app.picked.check = verdict.verdict;
  reset_move_state(app.move);
  if (verdict.verdict == "writable") {
    // Reads the dry run already held in the probe's result, so no further child is started while
    // the lock is held.
    if (auto refused = plan_verdict(app.move, (*probe)->dry_run, given)) return std::unexpected(std::move(*refused));
  }
  app.picked.free = verdict.free;
  app.picked.said = std::move(verdict.said);
  app.picked.needed = verdict.needed;
  return view(app);
}

}  // namespace

// Runs no child, so a single lock covers the pick and the view it answers.
Answer pick_store(CommandContext& ctx, std::string_view provider_text) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  const auto provider = provider_id(provider_text);
  if (!provider) return std::unexpected(std::string(provider_text) + " is not a card");
  if (auto refusal = pick_card(app, *provider)) return std::unexpected(std::move(*refusal));
  // There may be no card yet after a pick; it is filled only when one exists.
  if (app.picked.card) fill_from_kept(*app.picked.card, app.config());
  return view(app);
}

// Takes no lock itself, because the two bodies take and release it around their runs. "local" goes
// to the folder check and every other known provider to the bucket check.
Answer check_picked(CommandContext& ctx, const nlohmann::json& form_json) {
  auto form = read_card_form(form_json);
  if (!form) return std::unexpected(std::move(form.error()));
  const auto provider = provider_id(form->provider);
  if (!provider) return std::unexpected(form->provider + " is not a card");
  if (*provider == "local") return check_folder_card(ctx, *form);
  return check_bucket_card(ctx, *form, *provider);
}

// Only the start folder is read under the lock, so the App stays usable while the dialog is open.
// The choice is answered and not recorded on the card.
Answer choose_folder(CommandContext& ctx) {
  std::string start;
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    start = folder_start_dir(app.picked, app.config(), app.paths().capture);
  }
  const auto chosen = pick_folder(ctx.shell, ctx.pool, "Folder", start);
  // No chosen folder is answered as JSON null, not as an error.
  if (!chosen) return nlohmann::ordered_json(nullptr);
  // A path may hold bytes that are not UTF-8, and nlohmann's dump throws on those by default, so
  // the path is decoded first.
  return nlohmann::ordered_json(decode_lossy(*chosen));
}

}  // namespace tovlane
