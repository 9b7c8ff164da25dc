// config.json as another program or a damaged disk may leave it: the reader
// never crashes, and whatever it accepts saves and reads back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "app/config.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace tovlane;

namespace {

// The file lives in memory; the reader opens it by path as it would the real one.
int scratch_fd() {
  static const int fd = ::memfd_create("config.json", MFD_CLOEXEC);
  return fd;
}

std::string scratch_path() { return "/proc/self/fd/" + std::to_string(scratch_fd()); }

void put(std::string_view bytes) {
  fuzz::check(::ftruncate(scratch_fd(), 0) == 0, "the scratch file empties");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pwrite(scratch_fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    fuzz::check(n > 0, "the scratch file takes the bytes");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  put(fuzz::bytes_of(data, size));
  const auto config = load_config_file(scratch_path());
  if (!config) {
    fuzz::check(!config.error().text().empty(), "a refusal says why");
    return 0;
  }
  const std::string saved = serialize_config(*config);
  put(saved);
  const auto again = load_config_file(scratch_path());
  fuzz::check(again.has_value(), "a saved config reads back");
  fuzz::check(*again == *config, "a saved config reads back unchanged");
  fuzz::check(serialize_config(*again) == saved, "a config saves the same bytes twice");
  return 0;
}
