// What the server's "admin restore" printed on a clean exit, as a run hands it
// on (decoded lossily): reading the answer never crashes, and a failure always
// carries a sentence to show.
#include "fuzz/fuzz_check.hpp"
#include "storage/restore.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = read_restore_answer(fuzz::decoded(fuzz::bytes_of(data, size)));
  fuzz::check(!answer || *answer == "restored", "a success is only ever \"restored\"");
  fuzz::check(answer || !answer.error().sentence().empty(), "a failure has a sentence to show");
  return 0;
}
