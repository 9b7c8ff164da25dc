// The installer's unpacking over any archive bytes: nothing may land outside
// the folder it unpacks into, and no link left inside it leads outside.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "updates/archive.hpp"

namespace {
const std::string& root() {
  static const std::string made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovlane-fuzz-archive-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return made;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string into = root() + "/into";
  std::error_code ec;
  fs::remove_all(root(), ec);
  fs::create_directories(into);
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    (void)tovlane::unpack_archive(fd, into, tovlane::UnpackLimits{.max_bytes = 1 << 20, .max_entries = 256});
  }
  ::close(fd);
  // Only the folder itself may be beside it.
  for (const auto& entry : fs::directory_iterator(root())) {
    if (entry.path() != into) __builtin_trap();
  }
  const fs::path inside = fs::canonical(into);
  for (const auto& entry : fs::recursive_directory_iterator(into, ec)) {
    if (!entry.is_symlink()) continue;
    // Where the link really leads; a loop or a dangling step leads nowhere.
    const auto leads = fs::weakly_canonical(entry.path().parent_path() / fs::read_symlink(entry.path(), ec), ec);
    if (!ec && !leads.string().starts_with(inside.string())) __builtin_trap();
  }
  return 0;
}
