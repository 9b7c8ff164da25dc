// A child's output as the line readers take it. The first byte drives the
// test: its low bits seed the sizes the bytes arrive in, its top bit repeats
// the rest past the longest line kept. The child was given a secret taken
// from its own output. The lines do not depend on how the bytes arrive, are
// UTF-8 without a "\n", one per line of input, a line cut at the cap ends in
// no start of the secret, and a reader over a real pipe hands out the same
// lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "fuzz/fuzz_check.hpp"
#include "posix/child_lines.hpp"

using namespace tovlane;

namespace {

std::vector<std::string> split_in_chunks(std::string_view bytes, unsigned seed, const SecretValues& values) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string&& line) { lines.push_back(std::move(line)); }, values);
  while (!bytes.empty()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + (seed >> 16) % 97);
    splitter.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  splitter.finish();
  return lines;
}

std::vector<std::string> read_through_pipe(const std::string& bytes, const SecretValues& values) {
  int ends[2];
  fuzz::check(::pipe2(ends, O_CLOEXEC) == 0, "a pipe opens");
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::vector<std::string> lines;
  LineReaders readers;
  readers.start(std::move(read_end), [&](std::string&& line) { lines.push_back(std::move(line)); }, values);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(write_end.get(), bytes.data() + done, bytes.size() - done);
    fuzz::check(n > 0, "the pipe takes the bytes");
    done += static_cast<std::size_t>(n);
  }
  write_end.reset();
  fuzz::check(readers.finish(std::chrono::seconds(10)), "the reader ends at end of file");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz::bytes_of(data + 1, size - 1);
  std::string bytes(rest);
  if ((data[0] & 0x80) != 0 && !rest.empty()) {
    while (bytes.size() <= MAX_LINE_BYTES + rest.size()) bytes += rest;
  }

  // The secret: the input's last 12 bytes, so that repeating the input puts
  // it across the cap at every offset the input's length allows.
  const std::string secret(rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 12)));
  auto given = std::make_shared<std::vector<Secret>>();
  given->emplace_back(secret);
  const SecretValues values = std::move(given);

  std::vector<std::string> whole;
  LineSplitter splitter([&](std::string&& line) { whole.push_back(std::move(line)); }, values);
  splitter.feed(bytes);
  splitter.finish();
  fuzz::check(split_in_chunks(bytes, data[0], values) == whole, "lines do not depend on how the bytes arrive");
  const auto newlines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  const bool open_tail = !bytes.empty() && bytes.back() != '\n';
  fuzz::check(whole.size() == newlines + (open_tail ? 1 : 0), "one line per line of input");
  for (const auto& line : whole) {
    fuzz::check(is_valid_utf8(line), "lines are UTF-8");
    fuzz::check(line.find('\n') == std::string::npos, "lines hold no newline");
    // Without a replacement character a line is the bytes kept as they came.
    fuzz::check(line.size() <= MAX_LINE_BYTES || line.find("\xEF\xBF\xBD") != std::string::npos, "lines are capped");
  }
  // A line of the input longer than the cap, valid UTF-8 so that its bytes
  // are kept as they came: what is left of it is the start of the line, and
  // it does not end in the first part of an occurrence of the secret.
  std::size_t at = 0;
  for (const auto& line : whole) {
    const auto end = bytes.find('\n', at);
    const std::string_view input = std::string_view(bytes).substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? bytes.size() : end + 1;
    if (input.size() <= MAX_LINE_BYTES || !is_valid_utf8(input) || secret.empty()) continue;
    fuzz::check(input.starts_with(line), "a cut line is the start of the line");
    for (std::size_t k = 1; k < secret.size() && k <= line.size(); ++k) {
      fuzz::check(input.substr(line.size() - k, secret.size()) != secret, "a cut line keeps no part of a secret");
    }
  }
  fuzz::check(read_through_pipe(bytes, values) == whole, "a reader over a pipe hands out the same lines");
  return 0;
}
