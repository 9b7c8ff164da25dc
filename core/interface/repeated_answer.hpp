// The answer to a call that a page repeats every few seconds and that is the
// same nearly every time. The full answer carries a tag; a page sends the tag
// of the answer it holds with its next call, and while the answer is the very
// same text, the reply is only {"same": <tag>}. One of these is kept per
// window and used in the order the replies leave, so a tag its page holds is
// always the one it last read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovlane {

class RepeatedAnswer {
 public:
  // The envelope to send for the value written out as `value` (JSON text), to
  // a page that holds the answer tagged `holds`, if any: {"same": tag} when
  // that is this very value, else {"ok": value, "tag": tag}. A value unlike the
  // last one takes a new tag.
  std::string envelope(std::optional<std::uint64_t> holds, std::string value);

 private:
  std::uint64_t tag_ = 0;  // 0: nothing sent yet
  std::string value_;
};

}  // namespace tovlane
