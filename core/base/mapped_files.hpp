// The files this process has mapped, read from /proc/self/maps, and a way to
// give back to the system the resident pages of files it no longer uses: the
// pages are dropped now and read from the file again on their next use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovlane {

struct FileMapping {
  std::uintptr_t start = 0, end = 0;
  std::string path;
  bool operator==(const FileMapping&) const = default;
};

// One line of /proc/<pid>/maps ("start-end perms offset dev inode path"): the
// range and the path when a file is mapped there; nothing for anonymous
// memory, the kernel's pseudo-mappings ("[heap]", "[stack]", ...), a deleted
// file or a line of another shape.
std::optional<FileMapping> parse_maps_line(std::string_view line);

// The files mapped into this process now (empty when the map cannot be read).
std::vector<FileMapping> mapped_files();

// The paths of `mapped_files()`.
std::set<std::string> mapped_file_paths();

// Asks the kernel to reclaim the resident pages of every file mapping whose
// path is not in `keep` (pages another process still maps stay), and hands
// the allocator's free memory back. Returns the bytes of mappings advised.
std::size_t return_file_pages(const std::set<std::string>& keep);

}  // namespace tovlane
