/*
 * Keeps the last text with its tag and replies with the tag alone when the page already holds that
 * text.
 */
#include "interface/repeated_answer.hpp"

#include <utility>

namespace tovlane {

std::string RepeatedAnswer::envelope(std::optional<std::uint64_t> holds, std::string value) {
  // Tag 0 means value_ was never set, so even an empty first value counts as changed.
  const bool unchanged = tag_ != 0 && value == value_;
  if (unchanged && holds == tag_) return "{\"same\":" + std::to_string(tag_) + "}";
  if (!unchanged) {
    ++tag_;
    value_ = std::move(value);
  }
  return "{\"ok\":" + value_ + ",\"tag\":" + std::to_string(tag_) + "}";
}

}  // namespace tovlane
