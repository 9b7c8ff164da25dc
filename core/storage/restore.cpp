/*
 * Runs the admin restore from the store and judges it by what it printed: a run that came back
 * without an error still needs a "restored:" line to count as done.
 */
#include "storage/restore.hpp"

#include "base/text.hpp"

namespace tovlane {

std::expected<std::string, admin::AdminError> run_restore_from_store(const std::string& program, const EnvMap& env,
                                                                     RunLimit limit, std::stop_token cut) {
  auto out = admin::run_whole(program, env, {"admin", "restore", "--from-store", "--yes"}, std::nullopt, limit,
                              std::move(cut));
  if (!out) return std::unexpected(std::move(out.error()));
  return read_restore_answer(*out);
}

std::expected<std::string, admin::AdminError> read_restore_answer(std::string_view stdout_text) {
  for (const auto line : split_lines(stdout_text)) {
    // Blanks before the word are allowed, and whatever follows the colon is dropped.
    if (trim(line).starts_with("restored:")) return std::string("restored");
  }
  return std::unexpected(admin::AdminError::failed(admin::first_line(stdout_text), 0));
}

}  // namespace tovlane
