// The command bodies of the server's administration: accounts, the Pass
// token and the drop folder (accounts.cpp), Discord and the Auto URL
// (discord.cpp), the capture tools and upload tokens
// (capture.cpp). Each follows the one skeleton: copy what the work
// needs under the App lock, run the server's admin command line on the
// blocking pool with the lock released, then record and answer under the lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/secret.hpp"
#include "commands/app.hpp"
#include "interface/ui.hpp"
#include "state/app.hpp"

namespace tovlane {

// The whole view, built from the locked App.
inline Answer view_of(App& app) { return build_ui_state(app).to_json(); }

// Takes the server command under the App lock, then runs `work(command)` (an
// answer of std::expected<T, std::string>) on the blocking pool with the lock
// released. A command that cannot be built is the failure; nothing starts.
template <class Work>
auto with_server_command(CommandContext& ctx, Work work) -> std::invoke_result_t<Work&, const ServerCommand&> {
  auto command = locked_server_command(ctx.shared);
  if (!command) return std::unexpected(std::move(command.error()));
  return run_blocking(ctx.pool, [command = std::move(*command), work = std::move(work)]() mutable {
    return work(std::as_const(command));
  });
}

Answer add_account(CommandContext& ctx, std::string name, Secret password);
Answer list_accounts(CommandContext& ctx);
// `link_discord_user` with an id, `unlink_discord_user` without.
Answer owner_discord(CommandContext& ctx, std::optional<std::string> id);
Answer save_token(CommandContext& ctx, Secret token);
Answer set_drop_watch(CommandContext& ctx, bool on);

Answer bind_discord(CommandContext& ctx, std::string guild, std::string account, bool just_me);
Answer save_registration(CommandContext& ctx, std::string_view mode, std::string_view role);
Answer save_discord_switches(CommandContext& ctx, bool upload_form, bool enrich_upload);
// Answers the Auto URL as a JSON string; nothing else keeps it.
Answer make_auto_url(CommandContext& ctx);

Answer capture_obs(CommandContext& ctx);
Answer capture_sharex(CommandContext& ctx);
Answer set_capture_account(CommandContext& ctx, std::string_view account);
Answer list_tokens(CommandContext& ctx);
Answer revoke_token(CommandContext& ctx, std::string id);

}  // namespace tovlane
