// The capture tools: the OBS recording profile ("basic.ini", recording into
// the capture folder the server's drop-folder watch reads), the ShareX
// uploader document the server mints with a fresh upload token (accepted
// only in the `SxcuShape` it must have), and writing either file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "supervision/env.hpp"
#include "supervision/gpu.hpp"

namespace tovlane {

// "jim_nvenc" when the encoder probe found a usable NVIDIA encoder, else "x264".
std::string_view encoder_word(GpuState gpu);

// The whole text of "basic.ini" recording into `capture_folder`.
std::string obs_profile(std::string_view capture_folder, GpuState gpu);

// Whether the text is one JSON object (white space around it only) in the
// shape of a ShareX uploader of this server: "Version" not empty, "Name"
// "Tovlane", "DestinationType" "FileUploader", "RequestMethod" "POST",
// "RequestURL" ending "/api/upload", "Headers" an object of strings holding
// "Authorization", "FileFormName" "file"; other keys are ignored, a key given
// twice is refused. Nothing of the text is kept or copied.
bool is_sxcu_document(std::string_view text);

namespace admin {

// "admin tokens mint <account> --sxcu": the document exactly as the server
// printed it, or why not ("that did not come back as a ShareX file; nothing
// was saved" for anything but an accepted document).
std::expected<Secret, std::string> mint_sxcu(const std::string& program, const EnvMap& env, std::string_view account);

}  // namespace admin

// Writes the bytes as the whole file (created, or truncated and replaced),
// creating missing parent folders first. `mode` is the new file's mode before
// the umask; with `private_file` the file is narrowed to 0600 even when it
// existed (it will hold a secret). Fails with the system's text.
std::expected<void, std::string> write_file_creating_parent(const std::string& path, std::string_view bytes,
                                                            bool private_file = false);

}  // namespace tovlane
