// The native folder chooser as a command body waits for it: shown from the
// blocking pool, so the body's thread waits while the main loop runs the dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/blocking_pool.hpp"
#include "interface/shell_api.hpp"

namespace tovlane {

// Shows the native folder chooser on the pool and waits for the owner: the
// chosen folder, or none for a cancel (and for a chooser that could not run;
// a picker never fails).
std::optional<std::string> pick_folder(ShellApi& shell, BlockingPool& pool, std::string_view title,
                                       std::string_view start);

}  // namespace tovlane
