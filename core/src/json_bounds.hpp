// Reading JSON that another program wrote (a child's event line, a file in our
// folders): nesting bounded before anything is built, and a wipe of every
// string in a parsed tree that walks it without recursion, so neither a
// deeply nested document nor a long one can exhaust a thread's stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovlane {

// Deeper than any document the app reads needs.
inline constexpr std::size_t MAX_JSON_DEPTH = 32;

// Whether no array or object in the text lies more than max_depth levels deep
// (a single value is depth 0; "[[1]]" is depth 2). Strings are skipped, so
// brackets inside them do not count.
bool json_depth_within(std::string_view text, std::size_t max_depth);

// The text as one JSON value; none when it is not JSON, nests deeper than
// max_depth, or (with unique_keys) gives a key twice in one object.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text, bool unique_keys = false,
                                                 std::size_t max_depth = MAX_JSON_DEPTH);

// Overwrites every string inside a JSON value (keys are left).
void wipe_json_strings(nlohmann::json& value);

}  // namespace tovlane
