/*
 * Reads the page's answer with the defaults as fallback: a refused text or one that is no object
 * leaves them all, and otherwise each key is judged alone, so one bad value does not spoil the
 * others.
 */
#include "interface/page_answer.hpp"

#include <algorithm>
#include <optional>

#include "base/secret_json.hpp"

namespace tovlane {

namespace {

// The answer is a handful of keys; anything larger is not the page's.
constexpr JsonLimits PAGE_ANSWER_LIMITS{.max_bytes = 4096, .max_depth = 2};
constexpr std::size_t MAX_SCREEN = 32;

bool plain_name(std::string_view name) {
  // all_of is true for an empty name, hence the separate test.
  return !name.empty() && name.size() <= MAX_SCREEN &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

PageAnswer read_page_answer(std::string_view text) {
  PageAnswer answer;
  auto read = read_strict_json(text, PAGE_ANSWER_LIMITS);
  if (!read || !read->is_object()) return answer;
  const nlohmann::json& value = *read;
  const auto flag = [&](const char* key) -> std::optional<bool> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  // Only a JSON false clears this; 0, "false" or a missing key gives true.
  answer.holds = flag("holds").value_or(true);
  answer.painted = flag("painted").value_or(false);
  if (const auto it = value.find("screen"); it != value.end() && it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    if (plain_name(name)) answer.screen = name;
  }
  return answer;
}

}  // namespace tovlane
