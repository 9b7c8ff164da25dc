// The live store and the picked card with its checks: the router, and the
// bodies of the live store (saving it by hand, checking it with the server's
// doctor).
#include <mutex>

#include "base/path_forms.hpp"
#include "base/text.hpp"
#include "commands/features.hpp"
#include "commands/storage.hpp"
#include "interface/ui.hpp"
#include "storage/forms.hpp"
#include "storage/storage.hpp"
#include "storage/store_rules.hpp"
#include "supervision/doctor.hpp"

namespace tovlane {

std::optional<Answer> storage_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  if (name == "save_storage") return save_storage(ctx, args.value(0));
  if (name == "check_storage") return check_storage(ctx);
  if (name == "pick_store") return pick_store(ctx, args.text(0));
  if (name == "check_picked") return check_picked(ctx, args.value(0));
  if (name == "choose_folder") return choose_folder(ctx);
  return std::nullopt;
}

Answer save_storage(CommandContext& ctx, const nlohmann::json& form_json) {
  auto form = read_storage_form(form_json);
  if (!form) return std::unexpected(std::move(form.error()));
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // A restore runs on the live store's keys and brings its data back into it:
  // the store stays the one it began with until it ends.
  if (app.restoring) return std::unexpected(std::string("not now"));
  const std::string_view provider = provider_id(form->provider).value_or("r2");
  Config next = app.config();
  if (provider == "local") {
    const auto dir = trim(form->dir);
    if (dir.empty()) return std::unexpected("not set");
    if (auto refusal = relative_folder_refusal(dir)) return std::unexpected(std::move(*refusal));
    if (auto refusal = folder_move_refusal(app.config().storage, dir)) return std::unexpected(std::move(*refusal));
    next.storage = folder_storage(dir, app.config().storage.key_prefix);
    if (auto saved = app.save_config(std::move(next)); !saved) return std::unexpected(std::move(saved.error()));
    app.log("storage: saved (a folder)");
    return build_ui_state(app).to_json();
  }
  Storage& s = next.storage;
  s = Storage{};
  s.provider = std::string(provider);
  s.endpoint = std::string(trim(form->endpoint));
  s.bucket = std::string(trim(form->bucket));
  s.region = std::string(trim(form->region));
  s.key_prefix = std::string(trim(form->key_prefix));
  s.force_path_style = form->force_path_style;
  if (auto refusal = check_store_shape(s)) return std::unexpected(std::move(*refusal));
  const auto stored = store_typed_keys(app.supervisor.credentials.get(), "s3-access", form->access_key, "s3-secret",
                                       form->secret_key);
  if (!stored) return std::unexpected(app.credential_refusal(stored.error()));
  if (auto saved = app.save_config(std::move(next)); !saved) return std::unexpected(std::move(saved.error()));
  app.log("storage: saved");
  if (*stored && app.ready() && app.restart_on_saved_values()) app.log("supervisor: restarting on the new keys");
  return build_ui_state(app).to_json();
}

Answer check_storage(CommandContext& ctx) {
  ServerCommand command;
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // The check restarts the server and runs it once: not while a restore keeps it down.
    if (app.restoring) return std::unexpected(std::string("not now"));
    auto built = app.server_command();
    if (!built) return std::unexpected(std::move(built.error()));
    command = std::move(*built);
    (void)app.restart_on_saved_values();
    app.log("storage: checking");
  }
  using Run = std::expected<DoctorReport, std::string>;
  auto report = run_blocking(ctx.pool, [&command]() -> std::expected<Run, std::string> {
    return run_doctor(command.program, command.env);
  });
  if (!report) return std::unexpected(std::move(report.error()));
  if (!*report) return std::unexpected("could not run the check: " + report->error());
  std::lock_guard lock(ctx.shared.mutex);
  record_store_check(ctx.shared.app, **report);
  return build_ui_state(ctx.shared.app).to_json();
}

}  // namespace tovlane
