/*
 * Turns the build's settings into the shell's configuration and reads the updater entry of that
 * result to tell whether the build has a usable update key.
 */
#include "interface/shell_config.hpp"

#include "base/build_settings.hpp"

#include <string>

namespace tovlane {

ShellConfig build_shell_config(const BuildSettings& build) {
  ShellConfig c;
  c.version = build.version;
  c.update_ca_file = build.update_ca_file;
  // The endpoints become a JSON array because their elements are plain strings; lists made of key
  // and value pairs become objects.
  c.plugins = {{"updater",
                {{"active", true},
                 {"endpoints", {build.update_base + "/latest-{{target}}.json", build.update_base + "/latest.json"}},
                 {"pubkey", build.update_pubkey},
                 {"windows", {{"installMode", "quiet"}}}}}};
  return c;
}

bool updates_possible(const ShellConfig& config) {
  const auto updater = config.plugins.find("updater");
  // A missing or mistyped entry means no updates; it does not throw.
  if (updater == config.plugins.end() || !updater->is_object()) return false;
  const auto key = updater->find("pubkey");
  return key != updater->end() && key->is_string() && is_real_value(key->get_ref<const std::string&>());
}

}  // namespace tovlane
