/*
 * Builds the updater plugin's settings and judges from such settings whether updates can work. The
 * two functions meet at the "pubkey" entry: build_shell_config writes it, and updates_possible
 * tests it with is_real_value.
 */
#include "shell_config.hpp"

#include "env.hpp"

namespace tovlane {

namespace {
// The update server; the key is replaced by the release key when updates ship.
constexpr const char* UPDATE_BASE = "https://updates.tovlane.net";
constexpr const char* UPDATER_PUBKEY = "REPLACE_ME_UPDATER_PUBLIC_KEY";
}  // namespace

ShellConfig build_shell_config() {
  ShellConfig c;
  // "{{target}}" stays in the first address as literal text; nothing here fills it in.
  c.plugins = {{"updater",
                {{"active", true},
                 {"endpoints",
                  {std::string(UPDATE_BASE) + "/latest-{{target}}.json", std::string(UPDATE_BASE) + "/latest.json"}},
                 {"pubkey", UPDATER_PUBKEY},
                 {"windows", {{"installMode", "quiet"}}}}}};
  return c;
}

bool updates_possible(const ShellConfig& config) {
  const auto updater = config.plugins.find("updater");
  // Each test guards the next access: a missing entry or a wrong type gives false before get_ref
  // could throw.
  if (updater == config.plugins.end() || !updater->is_object()) return false;
  const auto key = updater->find("pubkey");
  return key != updater->end() && key->is_string() && is_real_value(key->get_ref<const std::string&>());
}

}  // namespace tovlane
