// The pass edge's output as the supervisor reads it: cut into lines, each
// tried as an event line. A line taken as an event says the same once written
// back in either form the pass edge prints.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "posix/child_lines.hpp"
#include "supervision/supervisor.hpp"

using namespace tovlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string&& line) { lines.push_back(std::move(line)); });
  splitter.feed(fuzz::bytes_of(data, size));
  splitter.finish();
  for (const auto& line : lines) {
    const auto event = parse_pass_edge_line(line);
    if (!event) continue;
    const nlohmann::json object = {{"event", event->event}, {"outcome", event->outcome}, {"ms", event->ms}};
    fuzz::check(parse_pass_edge_line(object.dump()) == event, "an event reads back the same as an object");
    const auto array = nlohmann::json::array({event->event, event->outcome, event->ms});
    fuzz::check(parse_pass_edge_line(array.dump()) == event, "an event reads back the same as an array");
  }
  return 0;
}
