// The one place where a call from a page meets the application: `main_only`
// refuses every window but the settings window, recognises the 39 commands by
// their exact names, takes their arguments in order, answers four small
// commands at once and runs every other body as a task on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"
#include "interface/shell_api.hpp"

namespace tovlane {

inline constexpr std::string_view NOT_ALLOWED = "not allowed";
// The answer of a command whose feature this build does not have yet.
inline constexpr std::string_view NOT_BUILT = "this part of Tovlane is not built yet";

enum class ArgType : std::uint8_t { Number, Boolean, Text, StorageForm, CardForm };
enum class Runs : std::uint8_t { Inline, Task };

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Text;
};

struct CommandInfo {
  std::string_view name;
  std::array<ArgSpec, 4> args{};
  std::size_t arg_count = 0;
  Runs runs = Runs::Task;

  std::span<const ArgSpec> arguments() const { return std::span(args).first(arg_count); }
};

// The 39 commands in the table's order.
std::span<const CommandInfo> command_table();
// The command of exactly that name (byte for byte); none for any other.
const CommandInfo* find_command(std::string_view name);

// The answer to one call, with the view's keys in order. Called exactly once, from any thread.
using CommandReply = Reply;

// Handles one call: "not allowed" for every window but "main"; false (the
// call left unanswered) for a name that is not a command; otherwise true, the
// call answered now (inline commands and argument errors) or by its task.
bool main_only(CommandContext& ctx, std::string_view label, std::string_view name, nlohmann::json args,
               const CommandReply& reply);

// The shell's command handler: main_only, then the unknown-command error for
// a call it did not handle.
void handle_command(CommandContext& ctx, std::string label, std::string name, nlohmann::json args, Reply reply);

// "command <name> not found", the shell's answer to an unknown command.
std::string unknown_command_text(std::string_view name);

// The `shaped` check of a secret being typed: "key" is a non-empty value with
// no white space once trimmed; "token" has the Pass token's shape; any other
// field is false.
bool shaped_answer(std::string_view field, std::string_view value);


}  // namespace tovlane
