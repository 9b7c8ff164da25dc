// The storage providers' answers during the guided set-up: any status and
// body is accepted or refused with a sentence by both readers, and whatever
// they accept goes through the checks the conversations apply to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/providers/bootstrap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes are the status, the rest the body.
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  using namespace tovlane;

  ProviderReply cf{status, Secret(body)};
  if (auto result = cloudflare_answer(cf)) {
    (void)account_names(**result);
    (void)member_id(result->operator->());
    (void)member_id(find_r2_write_group(**result));
    if (result->get().is_array() && !result->get().empty()) (void)member_id(&result->get()[0]);
  }
  ProviderReply b2{status, Secret(body)};
  if (auto answer = backblaze_answer(b2)) (void)read_b2_authorization(answer->get());
  (void)tidy_error_text(body);
  return 0;
}
