#include "app/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/build_settings.hpp"
#include "base/files.hpp"
#include "base/redaction.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

constexpr std::size_t PASS_TOKEN_MIN_RUN = 12;
constexpr std::size_t JWT_MIN_RUN = 20;

// Bytes taken by the UTF-8 character at the start of s: the lead byte's length
// when the continuation bytes are there, otherwise 1 (a stray byte is copied
// on its own).
std::size_t char_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
  }
  if (len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The log holds what children printed and may hold what a redaction missed:
// it is the owner's alone. A link at its name is refused rather than written
// through, and a log left readable by an earlier build is closed up.
std::expected<UniqueFd, std::string> open_for_append(const std::string& path) {
  auto fd = open_append_no_follow(path, 0600);
  if (fd) ::fchmod(fd->get(), 0600);
  return fd;
}

// Renames from to to; a missing source is not an error (there was nothing to shift).
std::expected<void, std::string> shift(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

// Writes all of data, resuming after short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// n / d rounded to the nearest integer, halves away from zero, without overflow.
std::uint64_t rounded_div(std::uint64_t n, std::uint64_t d) {
  return n / d + (n % d >= d - d / 2 ? 1 : 0);
}

}  // namespace

LogFile::LogFile(std::string path, std::uint64_t limit, std::uint64_t keep, UniqueFd fd, std::uint64_t size)
    : path_(std::move(path)), limit_(limit), keep_(keep), fd_(std::move(fd)), size_(size) {}

std::expected<LogFile, std::string> LogFile::open(const std::string& folder, std::uint64_t limit,
                                                  std::uint64_t keep) {
  if (auto made = make_dirs(folder); !made) return std::unexpected(made.error());
  std::string path = join_path(folder, std::string(LOG_FILE_NAME));
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::uint64_t size = 0;
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) size = static_cast<std::uint64_t>(st.st_size);
  return LogFile(std::move(path), limit, keep, std::move(*fd), size);
}

std::expected<void, std::string> LogFile::rotate() {
  fd_.reset();
  for (std::uint64_t k = keep_; k >= 2; --k) {
    if (auto r = shift(rotated_log_name(path_, k - 1), rotated_log_name(path_, k)); !r) return r;
  }
  if (auto r = shift(path_, rotated_log_name(path_, 1)); !r) return r;
  // A copy beyond the kept ones (left by a build that kept more) goes.
  ::unlink(rotated_log_name(path_, keep_ + 1).c_str());
  auto fd = open_for_append(path_);
  if (!fd) return std::unexpected(std::move(fd.error()));
  fd_ = std::move(*fd);
  size_ = 0;
  return {};
}

std::expected<void, std::string> LogFile::append(std::string_view line) {
  // Whatever the line came from (a configured name, a provider's answer, a
  // library's error), it stays one line that drives no terminal.
  std::string text = escape_controls(redact(line));
  text.push_back('\n');
  const std::uint64_t n = text.size();
  // size_ + n > limit_, written so that it cannot overflow.
  if (size_ != 0 && (size_ > limit_ || n > limit_ - size_)) {
    if (auto r = rotate(); !r) return r;
  }
  if (!fd_) return std::unexpected("the log is not open");
  if (auto r = write_all(fd_.get(), text); !r) return r;
  size_ += n;
  return {};
}

std::string rotated_log_name(const std::string& path, std::uint64_t n) {
  return path + "." + std::to_string(n);
}

TokenRun token_run_len(std::string_view text, std::string_view prefix, std::size_t min) {
  if (!text.starts_with(prefix)) return {false, 0};
  std::size_t end = prefix.size();
  while (end < text.size() && is_token_char(text[end])) ++end;
  return {end - prefix.size() >= min, end};
}

std::string redact(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::string_view rest = line.substr(i);
    TokenRun run = token_run_len(rest, PASS_TOKEN_PREFIX, PASS_TOKEN_MIN_RUN);
    if (!run.matched) run = token_run_len(rest, JWT_PREFIX, JWT_MIN_RUN);
    if (run.matched) {
      out += REDACTED;
      i += run.length;
      continue;
    }
    const std::size_t len = char_length(rest);
    out.append(rest.substr(0, len));
    i += len;
  }
  return out;
}

namespace {

// Characters a terminal or an editor acts on or lays out otherwise than they
// read: the C1 controls, the line and paragraph separators and every
// bidirectional control (the Arabic letter mark, the left-to-right and
// right-to-left marks, the embeddings, overrides and isolates).
bool is_written_as_code_point(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[12];
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_char_at(text.substr(i), &c);
    if (n == 0 || (c < 0x20 && c != '\t') || c == 0x7F) {
      // A control, or a byte that begins no character.
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += escape;
      i += 1;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (is_written_as_code_point(c)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string gb_text(std::uint64_t bytes) {
  // Integer arithmetic throughout, so the thresholds and halves are exact.
  char buf[32];
  if (bytes < 995'000'000) {
    const std::uint64_t hundredths = rounded_div(bytes, 10'000'000);  // at most 99
    std::snprintf(buf, sizeof buf, "0.%02llu GB", static_cast<unsigned long long>(hundredths));
  } else if (bytes < 9'950'000'000) {
    const std::uint64_t tenths = rounded_div(bytes, 100'000'000);  // 10 to 99
    std::snprintf(buf, sizeof buf, "%llu.%llu GB", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
  } else {
    std::snprintf(buf, sizeof buf, "%llu GB", static_cast<unsigned long long>(rounded_div(bytes, 1'000'000'000)));
  }
  return buf;
}

}  // namespace tovlane
