// Accounts, the Pass token, Discord, capture tools, upload tokens and the
// drop folder: the router, and the bodies of accounts, the Pass token and the
// drop folder.
#include <mutex>

#include "admin/accounts.hpp"
#include "admin/admin.hpp"
#include "base/platform_words.hpp"
#include "base/text.hpp"
#include "commands/admin.hpp"
#include "commands/features.hpp"
#include "supervision/server_values.hpp"

namespace tovlane {

// The number in each `args` call is the argument's place in the page's message. `text` gives a
// view into `args`, so it is copied into a std::string where the body takes one, while `secret`
// moves the text out and can be taken once per index. A missing argument or one of the wrong JSON
// type throws here, before the body starts.
std::optional<Answer> account_commands(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  if (name == "add_account") return add_account(ctx, std::string(args.text(0)), args.secret(1));
  if (name == "list_accounts") return list_accounts(ctx);
  if (name == "link_discord_user") return owner_discord(ctx, std::string(args.text(0)));
  if (name == "unlink_discord_user") return owner_discord(ctx, std::nullopt);
  if (name == "save_token") return save_token(ctx, args.secret(0));
  if (name == "set_drop_watch") return set_drop_watch(ctx, args.boolean(0));
  if (name == "bind_discord") {
    return bind_discord(ctx, std::string(args.text(0)), std::string(args.text(1)), args.boolean(2));
  }
  if (name == "save_registration") return save_registration(ctx, args.text(0), args.text(1));
  if (name == "save_discord_switches") return save_discord_switches(ctx, args.boolean(0), args.boolean(1));
  if (name == "make_auto_url") return make_auto_url(ctx);
  if (name == "capture_obs") return capture_obs(ctx);
  if (name == "capture_sharex") return capture_sharex(ctx);
  if (name == "set_capture_account") return set_capture_account(ctx, args.text(0));
  if (name == "list_tokens") return list_tokens(ctx);
  if (name == "revoke_token") return revoke_token(ctx, std::string(args.text(0)));
  return std::nullopt;
}

// The App lock must be free on entry: it is taken once inside `with_server_command` to build the
// command, and again below to record the result.
Answer add_account(CommandContext& ctx, std::string name, Secret password) {
  // The password travels inside the work and is wiped with it, whatever happens.
  auto created = with_server_command(ctx, [name = std::move(name), password = std::move(password)](
                                              const ServerCommand& command) mutable {
    // Giving the password away is why the lambda is mutable, and it makes this work good for a
    // single run.
    return admin::create_account(command.program, command.env, name, std::move(password));
  });
  if (!created) return std::unexpected(std::move(created.error()));
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  app.log("account: " + created->line);
  // An account can be created without a new list coming back. The list already known then stays,
  // and the answer is still a success.
  if (created->fresh) app.set_accounts(*created->fresh);
  return view_of(app);
}

// A failed read returns before `set_accounts`, so the accounts already known are kept.
// `set_drop_watch` ends in this call too.
Answer list_accounts(CommandContext& ctx) {
  auto list = with_server_command(ctx, [](const ServerCommand& command) {
    return admin::with_sentence(admin::read_accounts(command.program, command.env));
  });
  if (!list) return std::unexpected(std::move(list.error()));
  std::lock_guard lock(ctx.shared.mutex);
  ctx.shared.app.set_accounts(*list);
  return view_of(ctx.shared.app);
}

// Does the steps of `with_server_command` by hand, because a failed environment must not end the
// call early: it goes into the work, so that this refusal is recorded in the App like any other.
Answer owner_discord(CommandContext& ctx, std::optional<std::string> id) {
  std::string program;
  std::expected<EnvMap, std::string> env;
  ServerRunLease lease;
  {
    std::lock_guard lock(ctx.shared.mutex);
    program = ctx.shared.app.server_program();
    env = ctx.shared.app.server_env();  // its failure is the blocking step's
    // Taken in the same hold of the lock as the environment, so a restore cannot begin between the
    // two. A restore waits for such runs to end before it replaces the data folder.
    if (env) lease = ctx.shared.app.server_runs.lease();
  }
  auto done = run_blocking(ctx.pool, [program = std::move(program), env = std::move(env), id = std::move(id)] {
    return admin::owner_discord(program, env, id);
  });
  // Given back before waiting for the lock, so a restore is not held up by the bookkeeping below.
  lease.release();
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  app.owner_refused = !done.has_value();
  if (!done) {
    // Copied here, since the next line moves the sentence out into the answer.
    app.owner_said = done.error();
    return std::unexpected(std::move(done.error()));
  }
  app.owner_said = owner_said_word(done->line);
  app.log("account: Discord user id " + app.owner_said);
  if (done->fresh) app.set_accounts(*done->fresh);
  return view_of(app);
}

Answer save_token(CommandContext& ctx, Secret token) {
  std::lock_guard lock(ctx.shared.mutex);
  App& app = ctx.shared.app;
  // A view into `token`, which lives until the function returns.
  const auto trimmed = trim(token.view());
  const std::string refusal = admin::AdminError::refused(admin::AdminError::Kind::PassToken).sentence();
  // A blank field, even one of spaces, keeps a token that is already stored. It is refused when
  // there is none.
  if (trimmed.empty()) {
    if (app.secret_exists("pass-token")) return view_of(app);
    return std::unexpected(refusal);
  }
  if (!is_pass_token(trimmed)) return std::unexpected(refusal);
  {
    const Secret stored(trimmed);  // wiped whether the store takes it or not
    if (auto set = app.supervisor.credentials->set("pass-token", stored); !set) {
      return std::unexpected(app.credential_refusal(set.error()));
    }
  }
  app.log("token: stored in " + std::string(platform_words().key_store_log));
  if (app.secret_exists("pass-token") && app.restart_on_saved_values()) {
    app.log("supervisor: restarting on the new token");
  }
  return view_of(app);
}

Answer set_drop_watch(CommandContext& ctx, bool on) {
  {
    // This block must close before `list_accounts` runs, because that takes the same mutex.
    std::lock_guard lock(ctx.shared.mutex);
    App& app = ctx.shared.app;
    // The switch is set on a copy, so a refused save returns with the App's own config not edited
    // here.
    Config config = app.config();
    config.drop_watch = on;
    if (auto saved = app.save_config(std::move(config)); !saved) return std::unexpected(saved.error());
    app.log(std::string("drop folder: watch ") + (on ? "on" : "off"));
    app.derive_from_accounts();
    // While a restore runs the server is not asked; the saved switch holds
    // for the start that ends the restore.
    if (!on || !app.accounts.empty() || !app.ready() || app.restoring) return view_of(app);
  }
  // The watch is on and no account is known yet: ask the server who owns the folder.
  return list_accounts(ctx);
}

}  // namespace tovlane
