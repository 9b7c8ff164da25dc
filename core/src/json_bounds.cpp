/*
 * Reads JSON in two passes: a scan of the raw text bounds the nesting, and only then does the
 * parser build a tree. A parser callback watches for repeated keys, and a rejected tree has its
 * strings wiped before it is dropped.
 */
#include "json_bounds.hpp"

#include <set>
#include <string>
#include <vector>

#include "secret.hpp"

namespace tovlane {

// This counts brackets and does not validate: "[" may be closed by "}", and a closing bracket at
// depth 0 is ignored. The parser refuses such text afterwards.
bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped unseen, so \" does not end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_json_bounded(std::string_view text, bool unique_keys, std::size_t max_depth) {
  if (!json_depth_within(text, max_depth)) return std::nullopt;
  using json = nlohmann::json;
  bool duplicate = false;
  // The back of the vector belongs to the innermost open object, so {"a":{"a":1}} is accepted and
  // {"a":1,"a":2} is not.
  std::vector<std::set<std::string, std::less<>>> keys;  // one set per open object
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  // The last argument turns exceptions off: a syntax error gives a discarded value instead.
  auto value = json::parse(text, unique_keys ? check : nullptr, false);
  if (value.is_discarded() || duplicate) {
    wipe_json_strings(value);
    return std::nullopt;
  }
  return value;
}

void wipe_json_strings(nlohmann::json& value) {
  // The stored pointers stay valid because the walk adds and removes no elements.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      wipe(item->get_ref<std::string&>());
    } else if (item->is_structured()) {
      for (auto& child : *item) pending.push_back(&child);
    }
  }
}

}  // namespace tovlane
