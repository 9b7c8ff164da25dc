// The app log "tovlane-app.log": one redacted line per event, rotated to ".1"
// to ".3" near 10 MiB. Also gb_text, the size formatting the views use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/redaction.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"

namespace tovlane {

inline constexpr std::uint64_t LOG_LIMIT_BYTES = 10485760;
inline constexpr std::uint64_t LOG_KEEP = 3;
inline constexpr std::string_view LOG_FILE_NAME = "tovlane-app.log";

class LogFile {
 public:
  // Makes the folder, opens (creating, mode 0600) the file for appending and
  // takes its length as the starting size. A link at the file's name or
  // anything but a regular file is refused with a sentence naming the path;
  // other failures give the system's text.
  static std::expected<LogFile, std::string> open(const std::string& folder,
                                                  std::uint64_t limit = LOG_LIMIT_BYTES,
                                                  std::uint64_t keep = LOG_KEEP);

  // Redacts the line, escapes it (escape_controls: this is the one place a
  // line is escaped), rotates when it would pass the limit, writes it and "\n".
  std::expected<void, std::string> append(std::string_view line);

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  LogFile(std::string path, std::uint64_t limit, std::uint64_t keep, UniqueFd fd, std::uint64_t size);
  std::expected<void, std::string> rotate();

  std::string path_;
  std::uint64_t limit_;
  std::uint64_t keep_;
  UniqueFd fd_;
  std::uint64_t size_;
};

// The path of copy n: the log's path followed by "." and n.
std::string rotated_log_name(const std::string& path, std::uint64_t n);

struct TokenRun {
  bool matched;
  std::size_t length;  // the prefix plus the whole run of token characters
};
// Whether text starts with the prefix followed by at least min token characters.
TokenRun token_run_len(std::string_view text, std::string_view prefix, std::size_t min);

// The line with every Pass token and every "eyJ…" bearer token replaced by "(redacted)".
std::string redact(std::string_view line);

// The text as the log writes it: a C0 control or DEL, and any byte that
// begins no UTF-8 character, as "\x1b"; a backslash as "\\"; a C1 control,
// U+2028, U+2029 and every bidirectional control (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) as "\u202e"; a tab stays. What is left is one line of valid UTF-8
// that cannot drive the terminal of whoever reads it, nor hide or reorder
// what it says, and that reads back exactly: no escape can be forged.
std::string escape_controls(std::string_view text);

// A byte count as the views show it: "0.99 GB", "1.0 GB", "13 GB".
std::string gb_text(std::uint64_t bytes);

}  // namespace tovlane
