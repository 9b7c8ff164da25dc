// The server's administration, which goes only through its own "admin"
// command line (every owner-typed value first passes its check in
// supervision/server_values.hpp): one admin run and how its end is judged,
// the failure sentences (`AdminError`), and the small readers of its answers
// (`first_line`, `word_value`). The listings, creations and mints built on
// it live in accounts, discord, capture and tokens; the quiet-moment probe in
// busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/env.hpp"
#include "supervision/run_once.hpp"

namespace tovlane::admin {

// Why an admin call failed; `sentence()` is what the owner and the log see.
struct AdminError {
  enum class Kind : std::uint8_t { Io, ServerId, AccountName, TokenId, PassToken, UserId, Failed };
  Kind kind = Kind::Io;
  std::string text;       // Io: the system's own text; Failed: the first line of stderr
  std::int32_t code = 0;  // Failed: the exit status, -1 after a signal

  static AdminError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
  static AdminError failed(std::string text, std::int32_t code) { return {Kind::Failed, std::move(text), code}; }
  static AdminError refused(Kind kind) { return {kind, {}, 0}; }
  std::string sentence() const;
  bool operator==(const AdminError&) const = default;
};

// The same result with the failure as its sentence.
template <class T>
std::expected<T, std::string> with_sentence(std::expected<T, AdminError>&& result) {
  if (!result) return std::unexpected(result.error().sentence());
  return std::move(*result);
}

// A refused value as a failure: the case when `ok` is false, nothing otherwise.
std::expected<void, AdminError> check(bool ok, AdminError::Kind refusal);

// The first line that is not blank, trimmed; lines end at "\n" (a "\r"
// before it belongs to the break). The empty text when there is none.
std::string first_line(std::string_view text);

// The rest of the first white-space-separated word of the line that begins
// with `key` (given with its "="); none when no word does.
std::optional<std::string_view> word_value(std::string_view line, std::string_view key);

// Whether a line of a listing may be read at all: the server's own lines are
// short printable text, so a line longer than LISTING_LINE_LIMIT bytes, or one
// holding a control character or an undecodable byte (U+FFFD after the
// lossy decoding), is skipped rather than trusted.
inline constexpr std::size_t LISTING_LINE_LIMIT = 4096;
bool readable_line(std::string_view line);

// How long one admin run may take before its process group is killed. The
// server's own acts are quick; a hung one must not hold a worker for ever.
inline constexpr RunLimit ADMIN_RUN_LIMIT{std::chrono::minutes(2)};

// Runs the server program once with `args` ("admin" first) and, when given,
// `input` written to its standard input (then closed). Exit code 0 answers
// the whole standard output; any other code is `Failed` with the first line
// of standard error; a program that cannot start (or outlives `limit`) is `Io`.
// The output is wiped whenever it is not handed back (it may carry a token).
// A stop asked on `cut` ends the run at once (`Io`).
std::expected<std::string, AdminError> run_whole(const std::string& program, const EnvMap& env,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input = std::nullopt,
                                                 RunLimit limit = ADMIN_RUN_LIMIT, std::stop_token cut = {});

// `run_whole`, answering the first line of standard output.
std::expected<std::string, AdminError> run(const std::string& program, const EnvMap& env,
                                           const std::vector<std::string>& args);

}  // namespace tovlane::admin
