// The job listing ("admin jobs") as any bytes: its totals are read without a
// crash or a wrap-around, and the verdict's text is one of its sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/busy.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovlane;
  const std::string jobs = decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto total = job_total(jobs);
  if (total && jobs.find("totals:") == std::string::npos) std::abort();
  const Busy verdict = judge_busy(total.value_or(0), ScratchActivity{});
  if (total && *total != 0 && verdict != Busy::clips(*total)) std::abort();
  if (verdict.text().empty()) std::abort();
  return 0;
}
