// The command bodies of the features beyond the application's own commands,
// one router per feature. A router answers the commands of its feature and
// gives back none for any other name, so the dispatcher can ask each in turn.
#pragma once

#include <optional>
#include <string_view>

#include "commands/app.hpp"
#include "commands/args.hpp"

namespace tovlane {

using FeatureRouter = std::optional<Answer> (*)(CommandContext& ctx, std::string_view name, TakenArgs& args);

// Accounts, the Pass token, Discord, capture tools, upload tokens, drop folder.
std::optional<Answer> account_commands(CommandContext& ctx, std::string_view name, TakenArgs& args);
// The live store and the picked card with its checks.
std::optional<Answer> storage_commands(CommandContext& ctx, std::string_view name, TakenArgs& args);
// The storage move, the store switch, the kept keys and restore.
std::optional<Answer> move_commands(CommandContext& ctx, std::string_view name, TakenArgs& args);
// The guided bucket set-up.
std::optional<Answer> setup_commands(CommandContext& ctx, std::string_view name, TakenArgs& args);
// The update check and install.
std::optional<Answer> update_commands(CommandContext& ctx, std::string_view name, TakenArgs& args);

}  // namespace tovlane
