#include "updates/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace tovlane {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The path's parts below the folder, or none when it is absolute or climbs
// with "..". "." parts and a leading "./" are dropped; empty means the root.
std::optional<std::vector<std::string_view>> parts_of(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Where a link's target leads when read step by step from the link's own
// folder: the places it passes through (every name it descends into before
// its last step) and where it ends, as paths below the folder. None when it
// is absolute or climbs out. The reading is exact only while none of the
// places it passes through is itself a link, which the caller sees to.
struct LinkWalk {
  std::vector<std::string> through;
  std::string end;
};

std::optional<LinkWalk> walk_link(const std::vector<std::string_view>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> steps;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view step = target.substr(0, slash);
    if (!step.empty() && step != ".") steps.push_back(step);
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  std::vector<std::string_view> at(parts.begin(), parts.end() - 1);  // the link's own folder
  LinkWalk walk;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(steps[i]);
    if (i + 1 < steps.size()) walk.through.push_back(joined(at));
  }
  walk.end = joined(at);
  return walk;
}

// The links unpacked so far and every place their targets pass through. A
// target read through another link ("d/up/.." with "d/up -> ..") is not where
// it seems, so no link may pass through a link, whichever of the two comes
// first in the archive; a link at its last step is fine (it stays inside too).
class LinkBook {
 public:
  // Whether a link at `path` whose target walks `walk` can be made.
  bool admits_link(const std::string& path, const LinkWalk& walk) const {
    if (walked_.contains(path)) return false;
    return std::ranges::none_of(walk.through, [&](const std::string& p) { return links_.contains(p); });
  }
  void add_link(const std::string& path, const LinkWalk& walk) {
    links_.insert(path);
    walked_.insert(walk.through.begin(), walk.through.end());
  }
  // A hard link to a link would copy the link's text to a place where it
  // leads elsewhere; one through a link would reach outside.
  bool admits_hard_link(const std::vector<std::string_view>& target) const {
    std::vector<std::string_view> prefix;
    for (const auto part : target) {
      prefix.push_back(part);
      if (links_.contains(joined(prefix))) return false;
    }
    return true;
  }

 private:
  std::set<std::string> links_;
  std::set<std::string> walked_;
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return std::string("the update could not be unpacked: ") + (s ? s : "unknown error");
}

}  // namespace

std::expected<void, std::string> unpack_archive(int fd, const std::string& into, const UnpackLimits& limits) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("the update could not be unpacked: out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Every path is checked here and then made absolute under the folder's
  // real path (no link in it), so libarchive is left to refuse writing
  // through a link the archive itself made.
  char* real = ::realpath(into.c_str(), nullptr);
  if (!real) return std::unexpected("the update could not be unpacked: " + errno_text(errno));
  const std::string root = real;
  ::free(real);
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) return std::unexpected(archive_text(in.get()));

  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  LinkBook links;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_text(in.get()));
    if (++entries > limits.max_entries) {
      return std::unexpected("the update holds more than " + std::to_string(limits.max_entries) + " files");
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto parts = parts_of(name);
    if (!parts) return std::unexpected("the update holds a path outside its folder: " + name);
    const auto type = archive_entry_filetype(entry);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // the folder itself
      return std::unexpected("the update holds a file without a name");
    }
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      const auto target = parts_of(hardlink);
      if (!target || target->empty()) return std::unexpected("the update holds a link leaving its folder: " + name);
      if (!links.admits_hard_link(*target)) {
        return std::unexpected("the update holds a link that passes through another link: " + name);
      }
      archive_entry_copy_hardlink(entry, join_path(root, joined(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      const auto walk = target ? walk_link(*parts, target) : std::nullopt;
      if (!walk) return std::unexpected("the update holds a link leaving its folder: " + name);
      const std::string path = joined(*parts);
      if (!links.admits_link(path, *walk)) {
        return std::unexpected("the update holds a link that passes through another link: " + name);
      }
      links.add_link(path, *walk);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("the update holds a device or other special file: " + name);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      const auto announced = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (announced > limits.max_bytes || total + announced > limits.max_bytes) {
        return std::unexpected("the update unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
      }
    }
    archive_entry_copy_pathname(entry, join_path(root, joined(*parts)).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return std::unexpected(archive_text(out.get()));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return std::unexpected(archive_text(in.get()));
      total += size;
      if (total > limits.max_bytes) {
        return std::unexpected("the update unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
      }
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return std::unexpected(archive_text(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_text(out.get()));
  if (entries == 0) return std::unexpected(std::string("the update is empty"));
  return {};
}

std::expected<void, std::string> swap_folders(const std::string& fresh, const std::string& current) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    return std::unexpected("the new build could not take the old one's place: " + errno_text(err));
  }
  // No exchange on this file system: two moves, undone when the second fails.
  const std::string aside = fresh + ".old";
  if (::rename(current.c_str(), aside.c_str()) != 0) {
    return std::unexpected("the new build could not take the old one's place: " + errno_text(errno));
  }
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    const int second = errno;
    (void)::rename(aside.c_str(), current.c_str());
    return std::unexpected("the new build could not take the old one's place: " + errno_text(second));
  }
  // The old contents go where the caller removes them (or stay beside it).
  (void)::rename(aside.c_str(), fresh.c_str());
  return {};
}

}  // namespace tovlane
