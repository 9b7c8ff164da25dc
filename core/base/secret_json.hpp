// JSON that may carry secrets (tokens, keys, passwords): a strict reader for
// text that pages or other programs write, and the wipe of a parsed tree.
//
// The reader takes exactly one JSON value (RFC 8259) with nothing but white
// space around it, refuses a key repeated within one object, and bounds the
// text's size and its nesting; it never recurses, so no text can exhaust the
// stack. Every string it decodes is built in a buffer of its final capacity,
// so no stray copy of its bytes is left behind in freed memory; the caller
// wipes the tree it gets (wipe_strings), and the reader wipes what it built
// before it refuses a text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovlane {

struct JsonLimits {
  std::size_t max_bytes = std::size_t{1} << 20;
  std::size_t max_depth = 64;  // arrays and objects open at once
};

// The value, or a sentence saying why the text was refused (never quoting it).
std::expected<nlohmann::json, std::string> read_strict_json(std::string_view text, const JsonLimits& limits);

// Overwrites every string value inside a JSON value and empties it; object
// keys (field names) stay. Iterative, so any depth is safe.
void wipe_strings(nlohmann::json& value);

}  // namespace tovlane
