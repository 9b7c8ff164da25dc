#include "shell/webkit_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <set>

#include "base/mapped_files.hpp"

namespace tovlane {

namespace {
constexpr const char* LIBRARY = "libwebkit2gtk-4.1.so.0";

// The files mapped before WebKit was loaded: everything else was mapped for
// WebKit (its libraries, the ones they load, the data they map).
std::set<std::string>& before_webkit() {
  static std::set<std::string> paths;
  return paths;
}
}  // namespace

std::expected<const WebKitApi*, std::string> webkit_api() {
  static std::once_flag once;
  static WebKitApi api;
  static std::string failure;
  std::call_once(once, [] {
    before_webkit() = mapped_file_paths();
    // Kept for the life of the process: GObject types cannot be unloaded.
    void* lib = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = std::string("WebKitGTK could not be loaded: ") + (why != nullptr ? why : LIBRARY);
      return;
    }
    // dlsym on the handle also searches the libraries WebKit itself loaded
    // (JavaScriptCore, libsoup).
#define TOVLANE_WEBKIT_RESOLVE(name)                                    \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name)); \
  if (api.name == nullptr && failure.empty()) failure = "this WebKitGTK is too old: it has no " #name;
    TOVLANE_WEBKIT_FUNCTIONS(TOVLANE_WEBKIT_RESOLVE)
#undef TOVLANE_WEBKIT_RESOLVE
  });
  if (!failure.empty()) return std::unexpected(failure);
  return &api;
}

std::size_t return_webkit_pages() {
  // Before WebKit is first loaded there is nothing of its to return.
  if (before_webkit().empty()) return 0;
  return return_file_pages(before_webkit());
}

}  // namespace tovlane
