#include "app/desktop_entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

// A string value as a desktop entry takes it: a backslash doubled, and the
// characters that would end or break the line written as escapes.
std::string entry_string(const std::string& value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// The program as Exec's one argument: in double quotes, where `"`, `` ` ``,
// `$` and `\` take a backslash, and `%` (a field code) is doubled.
std::string exec_argument(const std::string& program) {
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return entry_string(quoted + "\"");
}

constexpr std::size_t ENTRY_CAP = 64 * 1024;

}  // namespace

std::string desktop_entry_text(const std::string& folder) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=Tovlane\n"
         "GenericName=Clip server\n"
         "Comment=Runs your clip server and its Pass edge from the tray\n"
         "Exec=" + exec_argument(folder + "/Tovlane") + "\n"
         "Icon=" + entry_string(folder + "/icons/128x128@2x.png") + "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "StartupWMClass=Tovlane\n"
         "Categories=AudioVideo;Video;Network;\n";
}

std::expected<bool, std::string> refresh_desktop_entry(const std::string& folder) {
  const std::string path = join_path(folder, DESKTOP_ENTRY_NAME);
  auto now = read_regular_file(path, ENTRY_CAP);
  // A folder the install rules did not lay out (a build tree) gets no entry.
  if (!now && now.error().kind == ReadFailure::Kind::Missing) return false;
  // An entry is UTF-8 text: a launcher reads no Exec that is not, so an entry
  // naming this folder could never start it. The one there stays as it is.
  if (!is_valid_utf8(folder)) {
    return std::unexpected(std::string(
        "the folder's path is not UTF-8, which no launcher reads; the entry was left as it is"));
  }
  const std::string text = desktop_entry_text(folder);
  if (now && *now == text) return false;
  // The new entry keeps the mode of the old one (some desktops launch only an
  // entry marked executable).
  struct stat st{};
  const bool had_mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto tmp = create_temporary_beside(path);
  if (!tmp) return std::unexpected(tmp.error());
  if (had_mode && ::fchmod(tmp->first.get(), st.st_mode & 07777) != 0) {
    const int err = errno;
    tmp->first.reset();
    ::unlink(tmp->second.c_str());
    return std::unexpected(path + ": " + errno_text(err));
  }
  if (auto done = commit_temporary(std::move(tmp->first), tmp->second, path, text); !done) {
    return std::unexpected(path + ": " + errno_text(done.error()));
  }
  return true;
}

}  // namespace tovlane
