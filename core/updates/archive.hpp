// The installer's archive and the folder swap: a gzip-compressed tar of the
// application folder's contents is unpacked with libarchive into a new
// folder, refusing anything that could reach outside it (absolute paths,
// "..", links that leave the folder or pass through another link, devices,
// pipes and sockets) and anything too large; the unpacked folder is then swapped for the
// application folder in one step, and the old contents are removed after.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tovlane {

struct UnpackLimits {
  std::uint64_t max_bytes = 4ull << 30;  // all files together
  std::uint64_t max_entries = 20'000;
};

// Unpacks the archive read from `fd` (from its current offset) into the
// existing, empty folder `into`. Permissions keep at most rwxr-xr-x; owners
// are not restored. On failure `into` may hold part of the archive: the
// caller removes it.
std::expected<void, std::string> unpack_archive(int fd, const std::string& into, const UnpackLimits& limits = {});

// Exchanges two folders' places in one step (both must exist, on one file
// system); where the file system cannot, moves `current` aside first and puts
// it back when the second move fails.
std::expected<void, std::string> swap_folders(const std::string& fresh, const std::string& current);

}  // namespace tovlane
