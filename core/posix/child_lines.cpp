#include "posix/child_lines.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "base/redaction.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

// Drops a UTF-8 sequence left incomplete at the end by cutting a line short,
// so the cut does not show up as a replacement character.
void drop_split_sequence(std::string& s) {
  std::size_t i = s.size();
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  std::size_t want = 1;
  if ((lead & 0xE0) == 0xC0) want = 2;
  else if ((lead & 0xF0) == 0xE0) want = 3;
  else if ((lead & 0xF8) == 0xF0) want = 4;
  if (want > back + 1) s.resize(i - 1);
}

}  // namespace

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto piece = bytes.substr(0, nl);
    if (!cut_) {
      const std::size_t room = MAX_LINE_BYTES - line_.size();
      if (piece.size() > room) {
        line_.append(piece.substr(0, room));
        cut_ = true;
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    emit(/*line_end=*/true);
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!line_.empty() || cut_) emit(/*line_end=*/false);
}

// Only a "\r" right before a "\n" belongs to the line end; a last line
// without "\n" keeps a trailing "\r" of its own.
void LineSplitter::emit(bool line_end) {
  if (cut_) {
    drop_split_sequence(line_);
    const std::span<const Secret> values = values_ ? std::span<const Secret>(*values_) : std::span<const Secret>();
    line_.resize(kept_before_cut(line_, values));
  } else if (line_end && !line_.empty() && line_.back() == '\r') {
    line_.pop_back();
  }
  std::string text = is_valid_utf8(line_) ? std::move(line_) : decode_lossy(line_);
  line_.clear();
  cut_ = false;
  sink_(std::move(text));
}

LineReaders::LineReaders() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LineReaders::~LineReaders() { finish(std::chrono::milliseconds(0)); }

void LineReaders::start(UniqueFd pipe, std::function<void(std::string&&)> sink, SecretValues values) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    threads_.emplace_back([this, pipe = std::move(pipe), sink = std::move(sink), values = std::move(values)]() mutable {
      run(std::move(pipe), sink, std::move(values));
    });
  } catch (...) {
    // No thread: the pipe is closed with the lambda and the output is not collected.
    std::lock_guard lock(mutex_);
    --running_;
  }
}

void LineReaders::run(UniqueFd pipe, const std::function<void(std::string&&)>& sink, SecretValues values) {
  try {
    LineSplitter splitter(sink, std::move(values));
    char buf[8192];
    for (;;) {
      pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // Without an eventfd the stop flag is looked at every 100 ms.
      const int n = ::poll(fds, stop_ ? 2 : 1, stop_ ? -1 : 100);
      if (n < 0 && errno != EINTR) break;
      bool ended = false;
      if (n > 0 && fds[0].revents != 0) {
        const ssize_t got = ::read(pipe.get(), buf, sizeof buf);
        if (got > 0) {
          splitter.feed(std::string_view(buf, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ended = true;
        }
      }
      if (ended || stopping_.load()) break;
    }
    splitter.finish();
  } catch (...) {
    // Out of memory in a sink: this stream's remaining output is not collected.
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  done_.notify_all();
}

bool LineReaders::finish(std::chrono::milliseconds grace) {
  bool all_ended;
  {
    std::unique_lock lock(mutex_);
    all_ended = done_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  if (!all_ended) {
    stopping_.store(true);
    if (stop_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto wrote = ::write(stop_.get(), &one, sizeof one);
    }
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return all_ended;
}

}  // namespace tovlane
