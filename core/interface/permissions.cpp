/*
 * Decides which shell commands a window may call, from a capability text and a fixed table of
 * command groups. PermissionSet::parse checks the capability's shape, then expands its permission
 * identifiers through commands_of_permission, so the finished set holds command names and no
 * identifiers. PermissionSet::allowed afterwards only compares the page's address, the window's
 * label and the command's name with what was stored. Problems come back as sentences, and a set is
 * handed out only when the whole capability was accepted.
 */
#include "interface/permissions.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "interface/assets.hpp"

namespace tovlane {

namespace {

// The views point at string literals, so copies of them handed out by commands_of_permission stay
// valid for the life of the program.
struct Group {
  std::string_view identifier;
  std::vector<std::string_view> commands;
};

// The shell's command groups. A default group holds what a page may read or
// listen to without changing anything outside itself; the one window command
// that moves a window (start_dragging) has a permission of its own.
const std::array<Group, 10>& groups() {
  // Built on the first call and shared afterwards. The array's size must follow the number of
  // groups: too many entries do not compile, but too few do, and leave groups with an empty
  // identifier.
  static const std::array<Group, 10> table{{
      {"core:app:default",
       {"app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
        "app.supports_multiple_windows", "app.register_listener", "app.remove_listener"}},
      {"core:event:default", {"event.emit", "event.emit_to", "event.listen", "event.unlisten"}},
      {"core:image:default", {"image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size"}},
      {"core:menu:default",
       {"menu.new",
        "menu.create_default",
        "menu.get",
        "menu.items",
        "menu.append",
        "menu.prepend",
        "menu.insert",
        "menu.remove",
        "menu.remove_at",
        "menu.text",
        "menu.set_text",
        "menu.is_checked",
        "menu.set_checked",
        "menu.is_enabled",
        "menu.set_enabled",
        "menu.set_icon",
        "menu.set_accelerator",
        "menu.popup",
        "menu.set_as_app_menu",
        "menu.set_as_window_menu",
        "menu.set_as_help_menu",
        "menu.set_as_windows_menu"}},
      {"core:path:default",
       {"path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
        "path.basename", "path.is_absolute"}},
      {"core:resources:default", {"resources.close"}},
      {"core:tray:default",
       {"tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
        "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path",
        "tray.set_title", "tray.set_tooltip", "tray.set_visible"}},
      {"core:webview:default",
       {"webview.get_all", "webview.position", "webview.size", "webview.internal_toggle_devtools"}},
      {"core:window:default",
       {"window.title",
        "window.theme",
        "window.scale_factor",
        "window.inner_position",
        "window.outer_position",
        "window.inner_size",
        "window.outer_size",
        "window.current_monitor",
        "window.primary_monitor",
        "window.available_monitors",
        "window.monitor_from_point",
        "window.cursor_position",
        "window.get_all",
        "window.activity_name",
        "window.scene_identifier",
        "window.is_always_on_top",
        "window.is_closable",
        "window.is_decorated",
        "window.is_enabled",
        "window.is_focused",
        "window.is_fullscreen",
        "window.is_maximizable",
        "window.is_maximized",
        "window.is_minimizable",
        "window.is_minimized",
        "window.is_resizable",
        "window.is_visible",
        "window.internal_toggle_maximize"}},
      {"core:window:allow-start-dragging", {"window.start_dragging"}},
  }};
  return table;
}

// Copies the texts out, because the parsed document ends with parse while the set lives on. An
// empty list is accepted; key serves only the error sentences.
std::expected<std::vector<std::string>, std::string> string_list(const nlohmann::json& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected("\"" + std::string(key) + "\" must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : v) {
    // The type is tested first because get_ref throws on a value that is not a string.
    if (!item.is_string() || item.get_ref<const std::string&>().empty())
      return std::unexpected("\"" + std::string(key) + "\" must be a list of texts that are not empty");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string_view>, std::string> commands_of_permission(std::string_view identifier) {
  // The match is exact, with no wildcard or prefix: "core:event" finds nothing although
  // "core:event:default" exists.
  for (const Group& g : groups())
    if (g.identifier == identifier) return g.commands;
  return std::unexpected("unknown permission \"" + std::string(identifier) + "\"");
}

std::expected<PermissionSet, std::string> PermissionSet::parse(std::string_view capability_json) {
  nlohmann::json doc;
  try {
    // The library reports bad JSON by throwing; catching it here keeps such an error within the
    // expected result.
    doc = nlohmann::json::parse(capability_json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("the capability is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) return std::unexpected("the capability must be a JSON object");
  for (const auto& [key, value] : doc.items()) {
    // Refusing unknown keys makes a misspelt one, such as "window", an error that names it. A new
    // key must be added to this test before a capability can use it.
    if (key != "identifier" && key != "description" && key != "windows" && key != "local" && key != "permissions")
      return std::unexpected("the capability has an unknown key \"" + key + "\"");
  }
  const auto id = doc.find("identifier");
  if (id == doc.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return std::unexpected("the capability needs an \"identifier\"");
  // Like the identifier, the description is checked but not kept in the set.
  if (const auto d = doc.find("description"); d != doc.end() && !d->is_string())
    return std::unexpected("\"description\" must be a text");
  const auto local = doc.find("local");
  // There is no default: a missing "local" is refused just as a value of the wrong type is.
  if (local == doc.end() || !local->is_boolean()) return std::unexpected("\"local\" must be true or false");
  // This shell only ever shows its own pages; a grant to remote pages would be
  // a grant to nothing it can check, so it is refused rather than ignored.
  if (!local->get<bool>()) return std::unexpected("a capability for remote pages is not supported");
  const auto windows = doc.find("windows");
  const auto permissions = doc.find("permissions");
  if (windows == doc.end()) return std::unexpected("the capability needs \"windows\"");
  if (permissions == doc.end()) return std::unexpected("the capability needs \"permissions\"");

  PermissionSet set;
  auto labels = string_list(*windows, "windows");
  if (!labels) return std::unexpected(labels.error());
  set.windows_ = std::move(*labels);
  auto ids = string_list(*permissions, "permissions");
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& identifier : *ids) {
    auto commands = commands_of_permission(identifier);
    // One unknown identifier refuses the whole capability; the commands gathered so far are
    // dropped with the local set.
    if (!commands) return std::unexpected(commands.error());
    // Stored as owned strings in a set, so a permission named twice adds nothing new.
    for (std::string_view c : *commands) set.commands_.emplace(c);
  }
  return set;
}

bool PermissionSet::allowed(std::string_view label, std::string_view command, std::string_view page_url) const {
  // The root ends in a slash, so a host that merely begins with "app", such as "apps", does not
  // match. The comparison is byte for byte, upper and lower case included.
  if (!page_url.starts_with(APP_PAGE_ROOT)) return false;
  bool window_granted = false;
  // Any one equal label is enough; with an empty window list this stays false and no command is
  // allowed.
  for (const std::string& w : windows_) window_granted = window_granted || w == label;
  // The set's transparent comparison (std::less<>) lets it look up a string_view without building
  // a string.
  return window_granted && commands_.contains(command);
}

std::expected<PermissionSet, std::string> default_permissions() {
  // Parses the text anew on each call, so a caller that checks often should keep the result.
  return PermissionSet::parse(default_capability_text());
}

}  // namespace tovlane
