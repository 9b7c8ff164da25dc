// What a child is started with: its program, arguments, folder and
// environment values. The process host and the run-once helpers take these;
// env.hpp builds them for the media server and the pass edge.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"

namespace tovlane {

// One environment value; a Sensitive one (a key or token) is wiped when released.
struct EnvValue {
  enum class Kind { Plain, Sensitive };
  Secret value;
  Kind kind = Kind::Plain;

  static EnvValue plain(std::string_view text) { return {Secret(text), Kind::Plain}; }
  static EnvValue sensitive(Secret text) { return {std::move(text), Kind::Sensitive}; }
  std::string_view text() const { return value.view(); }
};

// Ordered by name, so children see their variables sorted.
using EnvMap = std::map<std::string, EnvValue, std::less<>>;

// Copies of the environment's non-empty Sensitive values: what must be kept
// out of every text the child's output becomes.
inline std::vector<Secret> sensitive_values(const EnvMap& env) {
  std::vector<Secret> out;
  for (const auto& [name, value] : env) {
    if (value.kind == EnvValue::Kind::Sensitive && !value.text().empty()) out.emplace_back(value.text());
  }
  return out;
}

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::string current_dir;
  EnvMap env;
  bool piped = true;
};

}  // namespace tovlane
