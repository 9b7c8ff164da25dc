// Bringing the server's data back from the live store: its one-shot
// "admin restore --from-store --yes" run and how its answer is read. The
// server must be down meanwhile; the command that stops and restarts it lives
// with the move's commands.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "admin/admin.hpp"
#include "supervision/env.hpp"
#include "supervision/run_once.hpp"

namespace tovlane {

// A restore fetches the snapshot from the store, which may be far away and large.
inline constexpr RunLimit RESTORE_RUN_LIMIT{std::chrono::minutes(30)};

// What a restore that exited 0 printed, read: "restored" when some line
// begins "restored:" (after leading blanks); else a failure with its first line.
std::expected<std::string, admin::AdminError> read_restore_answer(std::string_view stdout_text);

// "restored" when the run exited 0 and said "restored: ..."; otherwise why
// not. A stop asked on `cut` ends the run (its process group) at once.
std::expected<std::string, admin::AdminError> run_restore_from_store(const std::string& program, const EnvMap& env,
                                                                     RunLimit limit = RESTORE_RUN_LIMIT,
                                                                     std::stop_token cut = {});

}  // namespace tovlane
