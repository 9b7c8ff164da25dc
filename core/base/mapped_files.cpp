/*
 * Each line of the process's own map goes through parse_maps_line, which keeps it only when it
 * names an absolute path. mapped_files gathers the results into a list, which mapped_file_paths
 * reduces to distinct paths and return_file_pages walks to advise the kernel. A caller can take
 * the path set at one moment and pass it later as `keep`, so that only files mapped since then are
 * advised.
 */
#include "base/mapped_files.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <charconv>

#include "base/files.hpp"

namespace tovlane {

namespace {

// The next field of a maps line, separated by spaces; consumes it.
std::string_view next_field(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  // With no space left, find gives npos, so the remainder is consumed whole and a later call
  // returns an empty field.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

bool parse_hex(std::string_view text, std::uintptr_t& out) {
  if (text.empty()) return false;
  // from_chars stops at the first character that is not a hex digit, so the end must be reached as
  // well: "7f00x" is refused.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

// Far more than any process's map; the read stops there.
constexpr std::size_t MAPS_CAP = 64u << 20;

}  // namespace

std::optional<FileMapping> parse_maps_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view range = next_field(rest);
  const auto dash = range.find('-');
  FileMapping m;
  // The end must lie above the start, so the length end - start taken in return_file_pages cannot
  // wrap.
  if (dash == std::string_view::npos || !parse_hex(range.substr(0, dash), m.start) ||
      !parse_hex(range.substr(dash + 1), m.end) || m.end <= m.start) {
    return std::nullopt;
  }
  for (int i = 0; i < 4; ++i) {  // perms, offset, device, inode
    if (next_field(rest).empty()) return std::nullopt;
  }
  // The path is the rest of the line, spaces included.
  const auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(begin);
  if (!path.empty() && path.back() == '\n') path.remove_suffix(1);
  if (!path.starts_with('/') || path.ends_with(" (deleted)")) return std::nullopt;
  m.path = std::string(path);
  return m;
}

std::vector<FileMapping> mapped_files() {
  std::vector<FileMapping> out;
  const auto text = read_regular_file("/proc/self/maps", MAPS_CAP);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto m = parse_maps_line(rest.substr(0, end))) out.push_back(std::move(*m));
    // A last line without a newline consumes the rest, because npos + 1 would wrap to 0 and the
    // loop would never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

std::set<std::string> mapped_file_paths() {
  std::set<std::string> paths;
  for (auto& m : mapped_files()) paths.insert(std::move(m.path));
  return paths;
}

std::size_t return_file_pages(const std::set<std::string>& keep) {
  ::malloc_trim(0);
  std::size_t advised = 0;
#ifdef MADV_PAGEOUT
  for (const auto& m : mapped_files()) {
    if (keep.contains(m.path)) continue;
    // Fails harmlessly on a kernel without MADV_PAGEOUT (before 5.4).
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_PAGEOUT) == 0) advised += m.end - m.start;
  }
#endif
  return advised;
}

}  // namespace tovlane
