// The settings window's own commands: read the state, start, stop, quit, save
// the storage cap and the four switches, open a named place, and the small
// answers (`version`, `providers`). Each takes the App lock only for its own
// steps and answers the whole view (or a ready-to-show sentence).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/blocking_pool.hpp"
#include "interface/shell_api.hpp"
#include "state/app.hpp"

namespace tovlane {

// What every command body reaches besides its arguments. Lives as long as the shell.
struct CommandContext {
  SharedApp& shared;
  ShellApi& shell;
  BlockingPool& pool;
  // Takes or releases the keep-awake hold; false when it could not be taken.
  std::function<bool(bool on)> set_keep_awake;
  // This build's version as the shell's package information gives it.
  std::string app_version;
};

// A command's answer: its JSON (keys in the page's order) or a sentence.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The Pass portal's host, a setting of this build.
inline constexpr std::string_view PORTAL_HOST = "pass.tovlane.net";

Answer ui_state_command(CommandContext& ctx);
Answer start_command(CommandContext& ctx);
Answer stop_command(CommandContext& ctx);
Answer quit_command(CommandContext& ctx);
Answer save_cap(CommandContext& ctx, double gb, bool hard);
// The body of `save_settings`, the switches in the order the page sends them.
Answer apply_settings(CommandContext& ctx, bool updates_enabled, bool apply_automatically, bool keep_awake,
                      bool open_hidden);
// The body of `open`: null, or why the place could not be opened.
Answer open_command(CommandContext& ctx, std::string_view place);

// Resolves a place and opens it with the desktop's opener; the App lock is
// taken for the resolving only. Also used by the tray's "open" entries.
std::expected<void, std::string> open_place(SharedApp& shared, ShellApi& shell, std::string_view place);
// What a place opens (the App locked by the caller): an address or a folder, or the refusal.
std::expected<std::string, std::string> resolve_place(App& app, std::string_view place);
// The provider's own page for a set-up step ("r2-account", "r2-plan", "r2-token", "b2-account", "b2-keys").
std::optional<std::string> setup_help_link(std::string_view key);

// The cap in bytes for a number of GB: gb × 10^9 rounded half away from zero,
// saturating; 0 unless gb is positive and finite.
std::uint64_t cap_bytes(double gb);

// "Tovlane <version> · server <server version>".
std::string version_text(std::string_view app_version);
// The four bucket providers as [id, label] pairs.
nlohmann::ordered_json providers_json();

}  // namespace tovlane
