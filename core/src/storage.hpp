// Storage housekeeping shared by start-up and the store switch: the "next"
// bucket keys and the move files left by an interrupted move.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "credentials.hpp"

namespace tovlane {

// Deletes "s3-access-next" and "s3-secret-next"; the first failure's text.
std::expected<void, std::string> drop_next_keys(CredentialStore& store);
// Free bytes available to us on the file system holding the folder.
std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& folder);

// Removes "move.manifest" and "move.stop" from the state folder (errors ignored).
void remove_move_files(const std::string& state_dir);

}  // namespace tovlane
