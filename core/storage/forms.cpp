/*
 * Turns a JSON value into a typed form by way of a table that fixes each field's name, place and
 * type. The shared lookup does the checking and hands back one pointer per table row, and the two
 * readers then pick rows by index. Those pointers borrow from the caller's JSON, so nothing built
 * from them may be kept past the read. The value getters convert without rechecking, so they may
 * run only on what the lookup accepted.
 */
#include "storage/forms.hpp"

#include <array>

namespace tovlane {
namespace {

using json = nlohmann::json;

enum class FieldType { Text, Flag };
struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// The order is a contract: an array form is matched to it by position, and read_storage_form()
// picks rows by index. Required fields have to come first, since only a leading count is checked.
constexpr std::array<FieldSpec, 9> STORAGE_FIELDS{{{"provider", FieldType::Text},
                                                   {"endpoint", FieldType::Text},
                                                   {"bucket", FieldType::Text},
                                                   {"region", FieldType::Text},
                                                   {"key_prefix", FieldType::Text},
                                                   {"force_path_style", FieldType::Flag},
                                                   {"dir", FieldType::Text},
                                                   {"access_key", FieldType::Text},
                                                   {"secret_key", FieldType::Text}}};
constexpr std::size_t STORAGE_REQUIRED = 3;

constexpr std::array<FieldSpec, 7> CARD_FIELDS{{{"provider", FieldType::Text},
                                                {"endpoint", FieldType::Text},
                                                {"bucket", FieldType::Text},
                                                {"folder", FieldType::Text},
                                                {"force_path_style", FieldType::Flag},
                                                {"access_key", FieldType::Text},
                                                {"secret_key", FieldType::Text}}};
// Only provider must be given, so an array holding one string reads as a card with the rest at
// their defaults.
constexpr std::size_t CARD_REQUIRED = 1;

// Where each field stands in the form (null when not given), type-checked.
template <std::size_t N>
std::expected<std::array<const json*, N>, std::string> locate(const json& form, const std::array<FieldSpec, N>& fields,
                                                              std::size_t required, std::string_view shape) {
  std::array<const json*, N> at{};
  const std::string shape_text = "struct " + std::string(shape);
  if (form.is_object()) {
    // Keys outside the table are passed over without an error.
    for (const auto& [key, value] : form.items()) {
      for (std::size_t i = 0; i < N; ++i)
        if (fields[i].name == key) at[i] = &value;
    }
    // A required field given as null is not missing: its slot is set, and the type check below
    // refuses it.
    for (std::size_t i = 0; i < required; ++i)
      if (at[i] == nullptr) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
  } else if (form.is_array()) {
    // An array may stop early, but not before the required fields: with N = 9 and required = 3,
    // sizes 3 to 9 pass and 2 is an invalid length.
    if (form.size() < required || form.size() > N) {
      return std::unexpected("invalid length " + std::to_string(form.size()) + ", expected " + shape_text + " with " +
                             std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < form.size(); ++i) at[i] = &form[i];
  } else {
    return std::unexpected("invalid type: " + json_kind_text(form) + ", expected " + shape_text);
  }
  // An explicit null is refused for optional fields too; leaving the field out is the way to get
  // its default.
  for (std::size_t i = 0; i < N; ++i) {
    if (at[i] == nullptr) continue;
    const bool text = fields[i].type == FieldType::Text;
    if (text ? !at[i]->is_string() : !at[i]->is_boolean()) {
      return std::unexpected("invalid type: " + json_kind_text(*at[i]) + ", expected " +
                             (text ? "a string" : "a boolean"));
    }
  }
  return at;
}

// get() throws on another type, so the value must have passed locate() as Text.
std::string text_at(const json* value) { return value == nullptr ? std::string() : value->get<std::string>(); }
Secret secret_at(const json* value) {
  return value == nullptr ? Secret() : Secret(value->get_ref<const std::string&>());
}
bool flag_at(const json* value) { return value != nullptr && value->get<bool>(); }

}  // namespace

std::expected<StorageForm, std::string> read_storage_form(const json& form) {
  auto at = locate(form, STORAGE_FIELDS, STORAGE_REQUIRED, "StorageForm");
  if (!at) return std::unexpected(std::move(at.error()));
  const auto& f = *at;
  // Row numbers follow STORAGE_FIELDS while the braces fill the struct in its declared order, so
  // table, reader and struct have to change together.
  return StorageForm{text_at(f[0]), text_at(f[1]), text_at(f[2]), text_at(f[3]),  text_at(f[4]),
                     flag_at(f[5]), text_at(f[6]), secret_at(f[7]), secret_at(f[8])};
}

std::expected<CardForm, std::string> read_card_form(const json& form) {
  auto at = locate(form, CARD_FIELDS, CARD_REQUIRED, "CardForm");
  if (!at) return std::unexpected(std::move(at.error()));
  const auto& f = *at;
  return CardForm{text_at(f[0]), text_at(f[1]),   text_at(f[2]),  text_at(f[3]),
                  flag_at(f[4]), secret_at(f[5]), secret_at(f[6])};
}

std::string json_kind_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // The library's binary and discarded kinds end here.
    default:
      return "a value";
  }
}

}  // namespace tovlane
