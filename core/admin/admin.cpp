#include "admin/admin.hpp"

#include <algorithm>

#include "base/build_settings.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace tovlane::admin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// The trimmed text has min to max characters, each passing `ok`. Every
// accepted character is ASCII, so bytes count as characters.
template <class Pred>
bool all_within(std::string_view text, std::size_t min, std::size_t max, Pred ok) {
  const auto t = trim(text);
  return t.size() >= min && t.size() <= max && std::ranges::all_of(t, ok);
}

}  // namespace

bool is_guild_id(std::string_view text) { return all_within(text, 15, 25, is_digit); }

bool is_discord_id(std::string_view text) { return all_within(text, 17, 20, is_digit); }

bool is_account_name(std::string_view text) {
  return all_within(text, 3, 32, [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

bool is_token_id(std::string_view text) {
  return all_within(text, 1, 64, [](char c) { return is_letter(c) || is_digit(c); });
}

bool is_pass_name(std::string_view text) {
  const auto t = trim(text);
  if (t.size() < 3 || t.size() > 24) return false;
  if (!is_lower_or_digit(t.front()) || !is_lower_or_digit(t.back())) return false;
  if (!std::ranges::all_of(t, [](char c) { return is_lower_or_digit(c) || c == '-'; })) return false;
  if (t.size() >= 4 && t[2] == '-' && t[3] == '-') return false;
  return !std::ranges::all_of(t, is_digit);
}

bool is_pass_token(std::string_view text) {
  const auto t = trim(text);
  if (!t.starts_with(PASS_TOKEN_PREFIX) || t.size() < 24 || t.size() > 204) return false;
  return std::ranges::all_of(t.substr(PASS_TOKEN_PREFIX.size()),
                             [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; });
}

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

std::optional<std::string_view> word_value(std::string_view line, std::string_view key) {
  for (const auto word : split_words(line)) {
    if (word.starts_with(key)) return word.substr(key.size());
  }
  return std::nullopt;
}

bool readable_line(std::string_view line) {
  if (line.size() > LISTING_LINE_LIMIT || line.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  return std::ranges::none_of(line, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\r') || b == 0x7F;
  });
}

std::expected<std::string, AdminError> run_whole(const std::string& program, const EnvMap& env,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input, RunLimit limit) {
  auto output = input ? run_once_with_input(program, args, env, *input, limit) : run_once(program, args, env, limit);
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
