// Paths brought to the one form in which two of them are compared, as the
// platform's file systems compare names. On Linux a name's case and a "\"
// in it are part of the name, so paths compare exactly, only a trailing "/"
// set aside. On the Mac and on Windows names ignore case and "\" separates
// folders there: every "/" becomes "\" and the text is lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/platform_words.hpp"

namespace tovlane {

// A folder as the live-folder rule compares it: its trailing separators
// removed (on Linux the root keeps its "/").
std::string folder_form(std::string_view folder, Os os = THIS_OS);

// The refusal of a folder the owner typed (trimmed) that is not absolute:
// a relative one would be checked in whatever folder the app was started
// from, while the server resolves it in the app's own. None when it is.
std::optional<std::string> relative_folder_refusal(std::string_view folder);

// A program's path as the port holder's check compares it with ours; on
// Windows a leading "\\?\" goes as well.
std::string normalize_path(std::string_view path, Os os = THIS_OS);

}  // namespace tovlane
