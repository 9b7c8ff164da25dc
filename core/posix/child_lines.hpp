// Reading a child's output line by line on threads of their own: lines split
// at "\n" (a "\r" before it dropped), decoded lossily, each capped in length
// without keeping the start of a secret the cap cut off, and readers that can
// be told to stop so that a grandchild still holding a pipe never keeps a
// join waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "base/unique_fd.hpp"

namespace tovlane {

// The longest line kept; the rest of a longer line is dropped, and with it
// the end of what is kept that could begin a secret (kept_before_cut).
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// The secret values a child was given (its environment's sensitive ones),
// shared by the readers of its streams.
using SecretValues = std::shared_ptr<const std::vector<Secret>>;

// How long output is still read after a child's exit before readers are
// stopped (only a grandchild holding the pipe makes that wait last).
inline constexpr std::chrono::milliseconds READER_GRACE{500};

// Cuts a byte stream into lines. Feed it bytes as they arrive; every complete
// line goes to the sink; finish() hands out a last line without "\n" (with
// any "\r" it ends in). A line cut at the cap loses, with what passed the
// cap, the end that could be the start of one of the values or of a Pass or
// bearer token: redaction, which comes later, could no longer see it whole.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string&&)> sink, SecretValues values = {})
      : sink_(std::move(sink)), values_(std::move(values)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void emit(bool line_end);
  std::function<void(std::string&&)> sink_;
  SecretValues values_;
  std::string line_;
  bool cut_ = false;  // the current line passed the cap; its rest is dropped
};

// A set of reader threads over a child's pipes. Each reader owns its pipe
// and ends at end of file, at a read error, or when told to stop.
class LineReaders {
 public:
  LineReaders();
  ~LineReaders();  // stops and joins every reader at once
  LineReaders(const LineReaders&) = delete;
  LineReaders& operator=(const LineReaders&) = delete;

  // Starts a reader on the pipe; each line goes to the sink (from the
  // reader's thread), cut at the cap with the values in mind.
  void start(UniqueFd pipe, std::function<void(std::string&&)> sink, SecretValues values = {});

  // Waits up to `grace` for the readers to reach end of file, then stops the
  // rest (a partial last line is still delivered) and joins them all.
  // Returns true when every reader ended on its own.
  bool finish(std::chrono::milliseconds grace);

 private:
  void run(UniqueFd pipe, const std::function<void(std::string&&)>& sink, SecretValues values);

  UniqueFd stop_;  // an eventfd; readable once the readers must stop
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tovlane
