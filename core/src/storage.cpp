/*
 * Small housekeeping steps on the credential store and the file system, independent of each other.
 */
#include "storage.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "paths.hpp"

namespace tovlane {

std::expected<void, std::string> drop_next_keys(CredentialStore& store) {
  auto access = forget_secret(store, "s3-access-next");
  // Both deletions run before either result is examined, so a failure on the first key does not
  // leave the second one untried.
  auto secret = forget_secret(store, "s3-secret-next");
  if (!access) return access;
  return secret;
}

std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void remove_move_files(const std::string& state_dir) {
  ::unlink(join_path(state_dir, "move.manifest").c_str());
  ::unlink(join_path(state_dir, "move.stop").c_str());
}

}  // namespace tovlane
