// The command bodies of the live store and the picked card. Each takes the
// App lock only for its own steps, runs children and dialogs on the blocking
// pool with the lock released, and answers the whole view or a sentence.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"

namespace tovlane {

// The live store.
Answer save_storage(CommandContext& ctx, const nlohmann::json& form);
Answer check_storage(CommandContext& ctx);

// The picked card.
Answer pick_store(CommandContext& ctx, std::string_view provider);
Answer check_picked(CommandContext& ctx, const nlohmann::json& form);
Answer choose_folder(CommandContext& ctx);

}  // namespace tovlane
