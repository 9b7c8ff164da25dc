/*
 * Turns paths into comparable strings by editing their text alone, without asking the file system,
 * so links and ".." stay unresolved.
 */
#include "base/path_forms.hpp"

#include "base/text.hpp"

namespace tovlane {
namespace {

std::string backslashed(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

}  // namespace

std::string folder_form(std::string_view folder, Os os) {
  if (os == Os::Linux) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    return std::string(folder);
  }
  // Unlike the Linux branch, no root is spared: "C:/" ends as "c:", and "/" as the empty text.
  std::string text = backslashed(folder);
  while (text.ends_with('\\')) text.pop_back();
  return lower_case(text);
}

std::optional<std::string> relative_folder_refusal(std::string_view folder) {
  if (folder.starts_with('/')) return std::nullopt;
  return std::string(R"(the folder must be a full path, one that begins with "/" or "~/")");
}

std::string normalize_path(std::string_view path, Os os) {
  if (os == Os::Linux) return folder_form(path, os);
  std::string text = backslashed(path);
  // Tested once the slashes are turned, so "//?/C:/App" loses its prefix too and gives "c:\app".
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return lower_case(text);
}

}  // namespace tovlane
