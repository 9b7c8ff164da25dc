/*
 * Takes a call from a page through fixed steps: the window's label is checked, the name is looked
 * up in a constant table, the arguments are checked and moved out of the JSON in table order, and
 * the body runs at once or on the pool. Bodies read their arguments by position, so the table and
 * run_body have to agree. What a body throws becomes an error answer, and a name missing from the
 * table is left for handle_command to answer.
 */
#include "main/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include "admin/admin.hpp"
#include "base/build_settings.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "commands/args.hpp"
#include "commands/features.hpp"
#include "main/windows.hpp"
#include "storage/forms.hpp"
#include "supervision/server_values.hpp"

namespace tovlane {
namespace {

using enum ArgType;

constexpr std::string_view MAIN_LABEL = "main";

// Builds one row of the table. COMMANDS is constexpr, so a fifth argument would index past the
// array of four and stop the build instead of corrupting a row.
constexpr CommandInfo command(std::string_view name, std::initializer_list<ArgSpec> args = {},
                              Runs runs = Runs::Task) {
  CommandInfo info{name};
  for (const auto& arg : args) info.args[info.arg_count++] = arg;
  info.runs = runs;
  return info;
}

// The order of the arguments in a row is the index order the bodies use: for save_cap, "gb" is
// number(0) and "hard" is boolean(1), so swapping them here means changing run_body too. Keep the
// array's size equal to the rows: with a larger size the spare rows would have empty names, and an
// empty name would then be found as a command.
constexpr std::array<CommandInfo, 39> COMMANDS = {
    command("ui_state"),
    command("start"),
    command("stop"),
    command("quit"),
    command("save_cap", {{"gb", Number}, {"hard", Boolean}}),
    command("save_settings",
            {{"updatesEnabled", Boolean}, {"applyAutomatically", Boolean}, {"keepAwake", Boolean},
             {"openHidden", Boolean}}),
    command("open", {{"place", Text}}),
    command("version", {}, Runs::Inline),
    command("providers", {}, Runs::Inline),
    command("hide_window", {}, Runs::Inline),
    command("shaped", {{"field", Text}, {"value", Text}}, Runs::Inline),
    command("save_token", {{"token", Text}}),
    command("save_storage", {{"form", StorageForm}}),
    command("check_storage"),
    command("setup_store", {{"provider", Text}, {"token", Text}, {"keyId", Text}, {"key", Text}}),
    command("pick_store", {{"provider", Text}}),
    command("check_picked", {{"form", CardForm}}),
    command("choose_folder"),
    command("start_move"),
    command("stop_move"),
    command("switch_store"),
    command("remove_kept"),
    command("restore_from_store"),
    command("add_account", {{"name", Text}, {"password", Text}}),
    command("list_accounts"),
    command("link_discord_user", {{"id", Text}}),
    command("unlink_discord_user"),
    command("bind_discord", {{"guild", Text}, {"account", Text}, {"justMe", Boolean}}),
    command("save_discord_switches", {{"uploadForm", Boolean}, {"enrichUpload", Boolean}}),
    command("save_registration", {{"mode", Text}, {"role", Text}}),
    command("capture_obs"),
    command("capture_sharex"),
    command("set_capture_account", {{"account", Text}}),
    command("list_tokens"),
    command("revoke_token", {{"id", Text}}),
    command("make_auto_url"),
    command("set_drop_watch", {{"on", Boolean}}),
    command("check_update"),
    command("apply_update"),
};

// Checks just the JSON kind: a Number may be whole or fractional, and its range is left to the
// body. A form may be an object or an array here; form_error then tries to read it.
bool type_fits(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case Number:
      return value.is_number();
    case Boolean:
      return value.is_boolean();
    case Text:
      return value.is_string();
    case StorageForm:
    case CardForm:
      return value.is_object() || value.is_array();
  }
  return false;
}

std::string_view expected_text(ArgType type) {
  switch (type) {
    case Number:
      return "a number";
    case Boolean:
      return "a boolean";
    case Text:
      return "a string";
    case StorageForm:
      return "struct StorageForm";
    case CardForm:
      return "struct CardForm";
  }
  return "a value";
}

// Why a form does not read; none for a readable form or another type.
std::optional<std::string> form_error(const nlohmann::json& value, ArgType type) {
  // The form is read only to learn whether it can be; the result is dropped and the JSON itself
  // travels on to the body.
  if (type == StorageForm) {
    if (auto form = read_storage_form(value); !form) return std::move(form.error());
  } else if (type == CardForm) {
    if (auto form = read_card_form(value); !form) return std::move(form.error());
  }
  return std::nullopt;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Stops at the first argument that fails, in table order, and ignores keys the row does not name.
// Arguments that are not an object give "missing field" for the first key, while a command without
// arguments accepts whatever was sent. Values are moved out of the caller's JSON, so it must not
// be read for them afterwards.
std::expected<TakenArgs, std::string> take_args(const CommandInfo& info, nlohmann::json& args) {
  TakenArgs taken;
  for (const auto& spec : info.arguments()) {
    nlohmann::json* found = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(std::string(spec.key)); it != args.end()) found = &*it;
    }
    if (found == nullptr) return std::unexpected(arg_error(info.name, spec.key, "missing field `" + std::string(spec.key) + "`"));
    if (!type_fits(*found, spec.type)) {
      return std::unexpected(arg_error(info.name, spec.key,
                                       "invalid type: " + json_kind_text(*found) + ", expected " +
                                           std::string(expected_text(spec.type))));
    }
    if (auto why = form_error(*found, spec.type)) return std::unexpected(arg_error(info.name, spec.key, *why));
    taken.add(std::move(*found));
  }
  return taken;
}

// Every name compared here must match its row in COMMANDS, since main_only lets no other name
// through.
Answer run_body(CommandContext& ctx, std::string_view name, TakenArgs& args) {
  if (name == "ui_state") return ui_state_command(ctx);
  if (name == "start") return start_command(ctx);
  if (name == "stop") return stop_command(ctx);
  if (name == "quit") return quit_command(ctx);
  if (name == "save_cap") return save_cap(ctx, args.number(0), args.boolean(1));
  if (name == "save_settings") {
    return apply_settings(ctx, args.boolean(0), args.boolean(1), args.boolean(2), args.boolean(3));
  }
  if (name == "open") return open_command(ctx, args.text(0));
  if (name == "version") return version_text(ctx.app_version);
  if (name == "providers") return providers_json();
  if (name == "hide_window") {
    // The window is hidden on the main thread, and the null answer goes out without waiting for
    // that. The shell is captured by itself, so the posted work does not refer to this call's
    // locals.
    ShellApi& shell = ctx.shell;
    (void)shell.post_main([&shell] { hide_main_window(shell); });
    return nullptr;
  }
  if (name == "shaped") {
    const std::string field(args.text(0));
    const Secret value = args.secret(1);
    return shaped_answer(field, value.view());
  }
  // Routers are asked in this order and the first that returns an answer wins; nullopt means the
  // name is not theirs. When none takes it, the call ends in NOT_BUILT.
  for (const FeatureRouter router :
       {&account_commands, &storage_commands, &move_commands, &setup_commands, &update_commands}) {
    if (auto answered = router(ctx, name, args)) return std::move(*answered);
  }
  return std::unexpected(std::string(NOT_BUILT));
}

// A body's failure never escapes its thread: whatever it throws becomes its answer.
Answer run_guarded(CommandContext& ctx, const CommandInfo& info, TakenArgs& args) {
  try {
    return run_body(ctx, info.name, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(info.name) + " failed: " + e.what());
  } catch (...) {
    return std::unexpected(std::string(info.name) + " failed");
  }
}

void answer(const CommandReply& reply, Answer result) {
  if (!reply) return;
  try {
    reply(std::move(result));
  } catch (...) {
    // The responder is the shell's; its failure cannot be answered again.
  }
}

// True when the text holds a Unicode white-space character.
bool has_white_space(std::string_view text) {
  // Cuts the text into whole UTF-8 characters: a byte of the form 10xxxxxx continues the previous
  // one, so is_blank never gets half a character. With "a b", i=1 tests "a" and i=2 tests the
  // space and returns true. The loop runs to size() so that the last character is tested as well;
  // empty text gives false.
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (is_blank(text.substr(start, i - start))) return true;
    start = i;
  }
  return false;
}

}  // namespace

std::span<const CommandInfo> command_table() { return COMMANDS; }

// The result points into the constant table, so it stays valid for a task that outlives the call.
const CommandInfo* find_command(std::string_view name) {
  const auto it = std::ranges::find(COMMANDS, name, &CommandInfo::name);
  return it == COMMANDS.end() ? nullptr : &*it;
}

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

bool shaped_answer(std::string_view field, std::string_view value) {
  // A NUL would cut the value short wherever a program is given it.
  if (value.find('\0') != std::string_view::npos) return false;
  if (field == "key") {
    // Blanks around a key are forgiven and blanks inside are not: " ab " passes, "a b" fails. A
    // token is tested as typed, without trimming.
    const auto t = trim(value);
    return !t.empty() && !has_white_space(t);
  }
  if (field == "token") return is_pass_token(value);
  return false;
}

// The label is checked before the name, so another window gets the same refusal for a real command
// as for an invented one. Each path wipes the JSON left in args, which may hold passwords or keys,
// before it answers or returns.
bool main_only(CommandContext& ctx, std::string_view label, std::string_view name, nlohmann::json args,
               const CommandReply& reply) {
  if (label != MAIN_LABEL) {
    wipe_strings(args);
    answer(reply, std::unexpected(std::string(NOT_ALLOWED)));
    return true;
  }
  const CommandInfo* info = find_command(name);
  if (info == nullptr) {
    wipe_strings(args);
    return false;
  }
  auto taken = take_args(*info, args);
  // Runs for success and failure alike, because keys the table does not name, or values after a
  // failed one, are still in args.
  wipe_strings(args);
  if (!taken) {
    answer(reply, std::unexpected(std::move(taken.error())));
    return true;
  }
  if (info->runs == Runs::Inline) {
    answer(reply, run_guarded(ctx, *info, *taken));
    return true;
  }
  // The task owns the call; nothing here waits for it.
  const bool started = ctx.pool.submit([&ctx, info, args = std::move(*taken), reply]() mutable {
    answer(reply, run_guarded(ctx, *info, args));
  });
  if (!started) answer(reply, std::unexpected(std::string(info->name) + " could not be started"));
  return true;
}

void handle_command(CommandContext& ctx, std::string label, std::string name, nlohmann::json args, Reply reply) {
  // An empty reply becomes one that does nothing, so the direct call below needs no check of its
  // own.
  if (!reply) reply = [](std::expected<nlohmann::ordered_json, std::string>) {};
  if (!main_only(ctx, label, name, std::move(args), reply)) reply(std::unexpected(unknown_command_text(name)));
}

}  // namespace tovlane
