// Small shared rules over the configuration's provider words and stores.
// (Storage::complete, Storage::region_to_send, Config::ready_to_run and
// Config::settle_drop_folder_owner are declared with their types in config.hpp.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"

namespace tovlane {

// 0..4 for "r2", "b2", "s3", "other", "local" (trimmed, exact); 5 otherwise.
int provider_index(std::string_view word);
// 0..3 for the cloud providers; 5 for "local" and anything else.
int cloud_provider_index(std::string_view word);
// The refusal text for a plain-http cloud endpoint; none when allowed.
std::optional<std::string> check_pass_endpoint(const Storage& storage);
// The refusal text for a cloud store whose typed endpoint or bucket cannot be
// right, before anything is stored or sent: the plain-http refusal above, an
// endpoint that is not an https address, a bucket name outside the
// provider's rules. A field left empty is not judged here. None for a folder.
std::optional<std::string> check_store_shape(const Storage& storage);

// The public domain of the Amazon S3 service, with its leading dot.
inline constexpr std::string_view S3_SERVICE_DOMAIN = ".amazonaws.com";

}  // namespace tovlane
