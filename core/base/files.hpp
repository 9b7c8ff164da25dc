// Opening and reading files that another program may have put in our
// folders: a FIFO or a device never blocks or floods a read, a read never
// takes more than its cap, and the files we write never follow a link planted
// at their name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace tovlane {

struct ReadFailure {
  enum class Kind { Missing, NotRegular, TooLarge, Io };
  Kind kind;
  std::string text;  // the ready-to-show sentence (the system's text for Io and Missing)
};

// Reads a whole regular file of at most `cap` bytes. It is opened without
// blocking, so a FIFO or a device is refused before anything is read
// ("<path> is not a regular file"); a longer file gives "<path> is larger
// than <cap> bytes". A link at the path is followed. The buffer grows without
// leaving unwiped copies behind, so secrets may be read with it.
std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t cap);

// Opens a regular file for appending, creating it with `mode`, without
// following a link at its name and without blocking on a FIFO. Anything but a
// regular file is refused with a sentence naming the path.
std::expected<UniqueFd, std::string> open_append_no_follow(const std::string& path, mode_t mode);

// Creates a new file beside `target` under a name nobody can guess
// ("<name>.<pid>.<random>.tmp"), exclusively and without following links.
// Gives the descriptor (open for writing) and the name.
std::expected<std::pair<UniqueFd, std::string>, std::string> create_temporary_beside(const std::string& target);

// Writes all bytes to a descriptor, riding out short writes and
// interruptions; false with errno set on failure.
bool write_fully(int fd, std::string_view bytes);

// Finishes replacing a file's contents in one step: the bytes go to the open
// temporary file `tmp` (in the target's folder), which is flushed and renamed
// over `target`, and the folder is flushed. On failure the temporary file is
// removed, the target keeps its old contents, and the errno value is returned.
std::expected<void, int> commit_temporary(UniqueFd fd, const std::string& tmp, const std::string& target,
                                          std::string_view bytes);

// "<path> is not a regular file".
std::string not_regular_text(const std::string& path);

// Joins two path pieces with "/".
std::string join_path(const std::string& a, const std::string& b);

// Creates a folder and its missing parents with mode 0777 (the umask applies).
std::expected<void, std::string> make_dirs(const std::string& path);

// The system's description of an errno value.
std::string errno_text(int err);

}  // namespace tovlane
