// The checks of a move destination over arbitrary server output: the bytes up
// to the first NUL are the doctor's or dry run's stdout, the rest its stderr,
// the first byte the exit code. Every verdict is one of its known words, and
// no text taken from the output holds a key the run was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "storage/picked.hpp"
#include "storage/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovlane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto nul = bytes.find('\0');
  RunOutput out;
  out.stdout_text = decode_lossy(bytes.substr(0, nul));
  out.stderr_text = nul == std::string_view::npos ? std::string() : decode_lossy(bytes.substr(nul + 1));
  out.code = size == 0 ? 0 : static_cast<std::int8_t>(data[0]);

  const auto report = parse_doctor_output(out);
  static const std::set<std::string> bucket_words = {"writable", "not writable", "denied", "timeout",
                                                     "unreachable", "bucket missing", "unavailable"};
  if (!bucket_words.contains(bucket_card_verdict(report))) std::abort();
  Storage folder;
  folder.provider = "local";
  folder.dir = "/srv/clips";
  for (const Storage& live : {folder, Storage{}}) {
    const auto check = store_check_result(live, report);
    if (check.verdict.empty() || check.log_line.rfind("storage: ", 0) != 0) std::abort();
  }

  FolderProbe probe;
  probe.dry_run = out;
  probe.free = size;
  probe.writable = size % 2 == 0;
  probe.manifest_bytes = size * 3;
  static const std::set<std::string> folder_words = {"writable", "would not fit", "not writable", "unavailable",
                                                     "refused"};
  // Letters that neither "(redacted)" nor an escape holds, so no
  // replacement can make a new occurrence.
  static const std::vector<Secret> keys = [] {
    std::vector<Secret> k;
    k.emplace_back("KQZ");
    return k;
  }();
  const auto verdict = target_folder_verdict(probe, keys);
  if (!folder_words.contains(verdict.verdict)) std::abort();
  if (verdict.verdict == "refused" && verdict.said.empty()) std::abort();
  if (verdict.said.find("KQZ") != std::string::npos) std::abort();

  App::MoveState move;
  const auto refused = plan_verdict(move, out, keys);
  if (refused && refused->empty()) std::abort();
  if (refused && refused->find("KQZ") != std::string::npos) std::abort();
  return 0;
}
