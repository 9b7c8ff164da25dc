// A move-only holder for secret text (tokens, keys, passwords). Its bytes are
// overwritten with zeros (sodium_memzero) when it is released or moved from.
#pragma once

#include <string>
#include <string_view>

namespace tovlane {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  // Takes the string's buffer and wipes whatever the source still holds.
  static Secret adopt(std::string&& text);
  ~Secret();

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear();

 private:
  std::string text_;
};

// Overwrites a string's whole buffer with zeros and empties it.
void wipe(std::string& text);

}  // namespace tovlane
