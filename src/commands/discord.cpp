// Discord: binding a Discord server, who may register, the upload switches,
// and the Auto URL.
#include <algorithm>
#include <mutex>

#include "admin/discord.hpp"
#include "admin/tokens.hpp"
#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "commands/admin.hpp"

namespace tovlane {

// Binds on the server first and writes the config afterwards, so a refused bind leaves the saved
// Discord settings as they were.
Answer bind_discord(CommandContext& ctx, std::string guild, std::string account, bool just_me) {
  // Trimmed once at the start, so the link check, the server and the config see the same name: "
  // ana " matches a linked "ana".
  account = std::string(trim(account));
  ServerCommand command;
  {
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // Binding for the owner alone needs an account with a linked Discord user. This is refused
    // before the server command is built, and `bind_refused` keeps its earlier value.
    if (just_me && std::ranges::find(app.linked_accounts, account) == app.linked_accounts.end()) {
      return std::unexpected(std::string("link your Discord user id first"));
    }
    auto taken = app.server_command();
    if (!taken) return std::unexpected(std::move(taken.error()));
    command = std::move(*taken);
  }
  auto line = run_blocking(ctx.pool, [&command, &guild, &account, just_me] {
    return admin::with_sentence(admin::bind_guild(command.program, command.env, guild, account, just_me));
  });
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // Set for both outcomes, so a successful bind clears an earlier refusal.
  app.bind_refused = !line.has_value();
  if (!line) return std::unexpected(std::move(line.error()));
  app.log("discord: " + *line);
  // Copied after the server's run, not before it, so settings saved while the lock was free are
  // not overwritten with old values.
  Config config = app.config();
  config.discord.guild_id = std::string(trim(guild));
  config.discord.account = account;
  config.discord.just_me = just_me;
  if (auto saved = app.save_config(std::move(config)); !saved) return std::unexpected(saved.error());
  // Reached once the config is saved, so the word shown agrees with the stored binding.
  app.bound = bound_word(*line);
  return view_of(app);
}

namespace {

// A saved change to what the server is started with restarts it, when the
// app is ready and no update installs nor restore runs; the line says why.
void restart_for(App& app, std::string_view why) {
  // The line is logged only when a restart was really made; otherwise the saved values simply wait
  // for a later start.
  if (app.ready() && app.restart_on_saved_values()) app.log("supervisor: restarting on " + std::string(why));
}

}  // namespace

Answer save_registration(CommandContext& ctx, std::string_view mode, std::string_view role) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // Mode and role are checked together before the config is touched, and an invalid pair answers
  // with its sentence.
  auto choice = registration_choice(mode, role);
  if (!choice) return std::unexpected(std::move(choice.error()));
  Config config = app.config();
  // Compared before the fields are overwritten. Saving the same mode and role again still writes
  // the config, but does not restart the server.
  const bool changed = config.registration != choice->mode || config.registration_role != choice->role;
  config.registration = choice->mode;
  config.registration_role = choice->role;
  if (auto saved = app.save_config(std::move(config)); !saved) return std::unexpected(saved.error());
  if (changed) restart_for(app, "who may register");
  return view_of(app);
}

Answer save_discord_switches(CommandContext& ctx, bool upload_form, bool enrich_upload) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  Config config = app.config();
  // One differing switch is enough, and the comparison must come before the assignments below.
  const bool changed = config.discord.upload_form != upload_form || config.discord.enrich_upload != enrich_upload;
  config.discord.upload_form = upload_form;
  config.discord.enrich_upload = enrich_upload;
  if (auto saved = app.save_config(std::move(config)); !saved) return std::unexpected(saved.error());
  // In a build without Discord the switches are still saved, but the server is not restarted for
  // them.
  if (changed && DISCORD_AVAILABLE) restart_for(app, "the new Discord switches");
  return view_of(app);
}

Answer make_auto_url(CommandContext& ctx) {
  auto url = with_server_command(
      ctx, [](const ServerCommand& command) { return admin::mint_auto_url(command.program, command.env); });
  if (!url) return std::unexpected(std::move(url.error()));
  {
    std::lock_guard lock(ctx.shared.mutex);
    // The log says that a URL was made and leaves out its text, which goes into the reply alone.
    ctx.shared.app.log("discord: a Tovlane Auto URL was made");
  }
  return nlohmann::ordered_json(std::string(url->view()));  // the reply; `url` itself is wiped here
}

}  // namespace tovlane
