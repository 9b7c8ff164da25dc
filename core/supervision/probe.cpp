/*
 * Words a held port for people, reads the appearance byte another thread pushes, and checks the
 * sidecar files on disk.
 */
#include "supervision/probe.hpp"

#include <sys/stat.h>

#include "base/files.hpp"

namespace tovlane {

std::string PortHolder::text() const {
  std::string out = std::to_string(port) + " is in use";
  if (holder) out += " by " + *holder;
  return out;
}

std::optional<bool> PushedTheme::light() {
  // Without a cell the byte counts as 0, so a missing cell and an unknown appearance both give no
  // answer, where dark() gives false.
  switch (cell_ ? cell_->load() : 0) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return std::nullopt;
  }
}

bool PushedTheme::dark() { return cell_ && cell_->load() == 2; }

std::vector<std::string> missing_sidecars(const std::string& folder) {
  std::vector<std::string> missing;
  for (const char* name : SIDECAR_NAMES) {
    struct stat st{};
    // stat follows links: a link to a regular file counts as present.
    if (::stat(join_path(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) missing.emplace_back(name);
  }
  return missing;
}

}  // namespace tovlane
