#include "base/files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace tovlane {
namespace {

std::string link_text(const std::string& path) { return path + " is a link, not a regular file"; }

// Grows `bytes` to hold at least `want` bytes by moving into a new buffer and
// wiping the old one, so no copy of what was read is left behind.
void grow_wiping(std::string& bytes, std::size_t want) {
  std::string bigger;
  bigger.reserve(std::max(want, bytes.capacity() * 2));
  bigger.assign(bytes);
  sodium_memzero(bytes.data(), bytes.capacity());
  bytes = std::move(bigger);
}

}  // namespace

std::string not_regular_text(const std::string& path) { return path + " is not a regular file"; }

std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return std::unexpected(ReadFailure{err == ENOENT ? ReadFailure::Kind::Missing : ReadFailure::Kind::Io,
                                       errno_text(err)});
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, errno_text(errno)});
  // A folder gets the system's own words, as a failed read of one always did.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, errno_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, not_regular_text(path)});
  const auto too_large = [&] {
    return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge,
                                       path + " is larger than " + std::to_string(cap) + " bytes"});
  };
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > cap) return too_large();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(buffer, sizeof buffer);
      sodium_memzero(bytes.data(), bytes.capacity());
      return std::unexpected(ReadFailure{ReadFailure::Kind::Io, errno_text(err)});
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The file may grow while it is read: the cap holds for what is read.
    if (bytes.size() + got > cap) {
      sodium_memzero(buffer, sizeof buffer);
      sodium_memzero(bytes.data(), bytes.capacity());
      return too_large();
    }
    if (bytes.size() + got > bytes.capacity()) grow_wiping(bytes, bytes.size() + got);
    bytes.append(buffer, got);
  }
  sodium_memzero(buffer, sizeof buffer);
  return bytes;
}

std::expected<UniqueFd, std::string> open_append_no_follow(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     mode));
  if (!fd) {
    // A FIFO without a reader refuses a non-blocking writer with ENXIO.
    if (errno == ELOOP) return std::unexpected(link_text(path));
    if (errno == ENXIO) return std::unexpected(not_regular_text(path));
    return std::unexpected(errno_text(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_text(path));
  return fd;
}

std::expected<std::pair<UniqueFd, std::string>, std::string> create_temporary_beside(const std::string& target) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    std::string name = target + "." + std::to_string(::getpid()) + "." + hex + ".tmp";
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return std::pair{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, int> commit_temporary(UniqueFd fd, const std::string& tmp, const std::string& target,
                                          std::string_view bytes) {
  // From here on the temporary file is ours: any failure removes it, so the
  // target keeps its old contents and nothing is left beside it.
  const auto abandon = [&](int err) -> std::expected<void, int> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  if (!write_fully(fd.get(), bytes)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) return abandon(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);

  // Make the rename itself durable. The new file is already in place for every
  // reader, so a folder that cannot be flushed does not turn the write into a
  // failure.
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg;
}

std::expected<void, std::string> make_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  return {};
}

}  // namespace tovlane
