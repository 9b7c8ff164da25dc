// A call's arguments as the dispatcher took them out of the page's message,
// in the command table's order, and the wipe every argument text gets when
// the call ends (arguments may carry tokens, keys and passwords).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"
#include "base/secret_json.hpp"

namespace tovlane {

class TakenArgs {
 public:
  TakenArgs() = default;
  TakenArgs(TakenArgs&&) = default;
  TakenArgs& operator=(TakenArgs&&) = default;
  TakenArgs(const TakenArgs&) = delete;
  TakenArgs& operator=(const TakenArgs&) = delete;
  ~TakenArgs() {
    for (auto& v : values_) wipe_strings(v);
  }

  void add(nlohmann::json value) { values_.push_back(std::move(value)); }
  std::size_t size() const { return values_.size(); }
  double number(std::size_t i) const { return values_.at(i).get<double>(); }
  bool boolean(std::size_t i) const { return values_.at(i).get<bool>(); }
  std::string_view text(std::size_t i) const { return values_.at(i).get_ref<const std::string&>(); }
  // A structured argument (a form) as sent; still wiped when the call ends.
  const nlohmann::json& value(std::size_t i) const { return values_.at(i); }
  // The text moved into a holder that wipes it.
  Secret secret(std::size_t i) { return Secret::adopt(std::move(values_.at(i).get_ref<std::string&>())); }

 private:
  std::vector<nlohmann::json> values_;
};

}  // namespace tovlane
