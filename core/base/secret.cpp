/*
 * Releasing, replacing or moving a Secret's text ends in wipe, which clears the buffer's whole
 * capacity and not just the current length, since earlier, longer text may remain past the end.
 */
#include "base/secret.hpp"

#include <sodium.h>

namespace tovlane {

void wipe(std::string& text) {
  if (text.capacity() > 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

Secret Secret::adopt(std::string&& text) {
  Secret s;
  s.text_ = std::move(text);
  // A short string kept inside the object is copied by the move, so the source may still hold the
  // bytes.
  wipe(text);
  return s;
}

Secret::~Secret() { wipe(text_); }

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

void Secret::clear() { wipe(text_); }

}  // namespace tovlane
