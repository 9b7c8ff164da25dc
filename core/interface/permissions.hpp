// Which of the shell's own commands (listening for events, dragging the
// window, ...) a window may call. The grants are data, capabilities/default.json
// built into the program: the window labels they apply to, local (app) pages
// only, and permission identifiers, each naming a group of shell commands.
// Every check the shell makes goes through PermissionSet::allowed. The
// application's own commands are not in this set: its dispatcher decides them.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovlane {

class PermissionSet {
 public:
  // Reads one capability: {"identifier", "description"?, "windows": [labels],
  // "local": true, "permissions": [identifiers]}. Unknown keys, unknown
  // identifiers and grants to remote pages are refused with a sentence.
  static std::expected<PermissionSet, std::string> parse(std::string_view capability_json);

  // True when the window labelled `label`, showing the page at `page_url`,
  // may call the shell command `command` ("event.listen").
  bool allowed(std::string_view label, std::string_view command, std::string_view page_url) const;

  // The distinct commands granted, sorted.
  const std::set<std::string, std::less<>>& commands() const { return commands_; }
  const std::vector<std::string>& windows() const { return windows_; }

 private:
  std::vector<std::string> windows_;
  std::set<std::string, std::less<>> commands_;
};

// The shell commands a permission identifier grants ("core:event:default"),
// or a sentence for an identifier this shell does not know.
std::expected<std::vector<std::string_view>, std::string> commands_of_permission(std::string_view identifier);

// The built-in capability file, parsed.
std::expected<PermissionSet, std::string> default_permissions();

}  // namespace tovlane
