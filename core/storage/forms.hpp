// The two forms the settings page sends about stores: `StorageForm` (the live
// store saved by hand) and `CardForm` (a move destination to check), each
// read from a JSON object or a JSON array of its fields in order. (A message
// naming a key twice never gets this far: the shell's strict reader refuses it.)
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"

namespace tovlane {

struct StorageForm {
  std::string provider;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string key_prefix;
  bool force_path_style = false;
  std::string dir;
  Secret access_key;
  Secret secret_key;
};

struct CardForm {
  std::string provider;
  std::string endpoint;
  std::string bucket;
  std::string folder;
  bool force_path_style = false;
  Secret access_key;
  Secret secret_key;
};

// The form, or why it does not read (the text after the argument's name in
// the shell's argument error). Never repeats a string of the form.
std::expected<StorageForm, std::string> read_storage_form(const nlohmann::json& form);
std::expected<CardForm, std::string> read_card_form(const nlohmann::json& form);

// What a JSON value is, for an error text, without ever repeating a string
// (it may be a secret): "null", "boolean `true`", "integer `5`", "string", "map"...
std::string json_kind_text(const nlohmann::json& value);

}  // namespace tovlane
