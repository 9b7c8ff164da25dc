#include "admin/admin.hpp"

#include <algorithm>

#include "base/build_settings.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace tovlane::admin {

// A Failed error prefers the text from stderr. With empty text and code 3 it reads "the command
// failed (exit 3)".
std::string AdminError::sentence() const {
  switch (kind) {
    case Kind::Io:
      return text;
    case Kind::ServerId:
      return "that is not a Discord server id: 15 to 25 digits, nothing else";
    case Kind::AccountName:
      return "that is not an account name: 3 to 32 letters, digits or underscore";
    case Kind::TokenId:
      return "that is not a token id";
    case Kind::PassToken:
      return "that is not a Pass token: it begins " + std::string(PASS_TOKEN_PREFIX) + " and the portal shows it whole";
    case Kind::UserId:
      return "that is not a Discord user id: 17 to 20 digits, nothing else";
    case Kind::Failed:
      if (!text.empty()) return text;
      return "the command failed (exit " + std::to_string(code) + ")";
  }
  return text;
}

std::expected<void, AdminError> check(bool ok, AdminError::Kind refusal) {
  if (ok) return {};
  return std::unexpected(AdminError::refused(refusal));
}

std::string first_line(std::string_view text) {
  for (const auto line : split_lines(text)) {
    if (const auto t = trim(line); !t.empty()) return std::string(t);
  }
  return {};
}

// This is a prefix match, so the key needs its "=": "run" would also match "running=1". With
// "queued=" the line "queued=3 running=1" gives "3". A bare "queued=" gives an empty view, which
// differs from none. The result points into the line and must not outlive it.
std::optional<std::string_view> word_value(std::string_view line, std::string_view key) {
  for (const auto word : split_words(line)) {
    if (word.starts_with(key)) return word.substr(key.size());
  }
  return std::nullopt;
}

bool readable_line(std::string_view line) {
  if (line.size() > LISTING_LINE_LIMIT || line.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  return std::ranges::none_of(line, [](char c) {
    // Without the cast, the bytes of non-ASCII UTF-8 text would be negative where char is signed
    // and would count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\r') || b == 0x7F;
  });
}

std::expected<std::string, AdminError> run_whole(const std::string& program, const EnvMap& env,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input, RunLimit limit,
                                                 std::stop_token cut) {
  auto output = input ? run_once_with_input(program, args, env, *input, limit, cut)
                      : run_once(program, args, env, limit, cut);
  if (!output) return std::unexpected(AdminError::io(std::move(output.error())));
  if (output->code != 0) {
    wipe(output->stdout_text);
    return std::unexpected(AdminError::failed(first_line(output->stderr_text), output->code));
  }
  return std::move(output->stdout_text);
}

std::expected<std::string, AdminError> run(const std::string& program, const EnvMap& env,
                                           const std::vector<std::string>& args) {
  auto out = run_whole(program, env, args);
  if (!out) return std::unexpected(std::move(out.error()));
  std::string line = first_line(*out);
  wipe(*out);
  return line;
}

}  // namespace tovlane::admin
