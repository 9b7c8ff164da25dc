// A store form's endpoint and bucket as the owner typed them: the provider
// word, then the endpoint, then the bucket, separated by NUL bytes. The shape
// check answers for every input, and what it accepts is what it promises.
#include <string>

#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "storage/store_rules.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::bytes_of(data, size);
  const auto first = bytes.find('\0');
  const auto second = first == std::string_view::npos ? first : bytes.find('\0', first + 1);
  Storage s;
  s.provider = std::string(bytes.substr(0, first));
  if (first != std::string_view::npos) s.endpoint = std::string(bytes.substr(first + 1, second - first - 1));
  if (second != std::string_view::npos) s.bucket = std::string(bytes.substr(second + 1));
  const auto refusal = check_store_shape(s);
  if (refusal) fuzz::check(!refusal->empty(), "a refusal is a sentence");
  if (!refusal && s.provider != "local") {
    const auto endpoint = trim(s.endpoint);
    fuzz::check(endpoint.empty() || endpoint.size() > 8, "an accepted endpoint names a host");
    for (const char c : trim(s.bucket)) fuzz::check(c != '/' && c != ' ' && c != '\0', "an accepted bucket is one name");
  }
  return 0;
}
