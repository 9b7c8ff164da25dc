/*
 * Runs the shell's blocking folder dialog on the pool and hands its result to the waiting caller.
 */
#include "interface/folder_chooser.hpp"

#include <expected>
#include <utility>

namespace tovlane {

std::optional<std::string> pick_folder(ShellApi& shell, BlockingPool& pool, std::string_view title,
                                       std::string_view start) {
  // The job owns copies of both texts; shell is only referenced and must outlive it.
  auto chosen = run_blocking(pool, [&shell, title = std::string(title), start = std::string(start)] {
    return std::expected<std::optional<std::string>, std::string>(shell.pick_folder_blocking(title, start));
  });
  if (!chosen) return std::nullopt;
  return std::move(*chosen);
}

}  // namespace tovlane
