// The server's self-check output ("admin doctor"), as a run hands it on: the
// first byte is the exit code, the rest is stdout, then stderr after the first
// NUL byte. The report keeps its promises and every verdict can be drawn.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "storage/picked.hpp"
#include "supervision/doctor.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  RunOutput output;
  output.code = static_cast<std::int8_t>(data[0]);
  const auto rest = fuzz::bytes_of(data + 1, size - 1);
  const auto split = rest.find('\0');
  output.stdout_text = fuzz::decoded(rest.substr(0, split));
  if (split != std::string_view::npos) output.stderr_text = fuzz::decoded(rest.substr(split + 1));

  const auto report = parse_doctor_output(output);
  fuzz::check(report.code == output.code, "the report keeps the exit code");
  for (const auto& check : report.checks) {
    fuzz::check(!check.name.empty(), "a check has a name");
    for (const char c : check.name) fuzz::check((c >= 'a' && c <= 'z') || c == '_', "check names are a-z and _");
    fuzz::check(trim(check.text) == check.text, "check texts are trimmed");
    fuzz::check(is_valid_utf8(check.text), "check texts are UTF-8");
    (void)store_verdict(check);
    (void)bucket_verdict(check.text);
  }
  for (const auto& line : report.other_lines) fuzz::check(is_valid_utf8(line), "other lines are UTF-8");
  (void)folder_verdict(report.checks);
  for (const char* provider : PROVIDER_WORDS) (void)live_home_verdict(provider, report.checks);
  // The run's lines as the log takes them: bounded, and never the secret.
  std::vector<Secret> secrets;
  secrets.emplace_back("S3CR3T-VALUE");
  const auto lines = check_run_lines(report, secrets);
  fuzz::check(!lines.empty() && lines.size() <= CHECK_RUN_LOG_LINES, "the run's lines are bounded");
  for (const auto& line : lines) {
    fuzz::check(line.starts_with("storage: the check said"), "each line says where it came from");
    fuzz::check(line.find("S3CR3T-VALUE") == std::string::npos, "no line repeats the secret");
  }
  return 0;
}
