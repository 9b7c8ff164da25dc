#include "base/redaction.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/build_settings.hpp"

namespace tovlane {
namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Every occurrence of every non-empty value in the text, overlapping ones
// merged, in order. Occurrences that only touch stay apart.
std::vector<Span> value_spans(std::string_view text, std::span<const Secret> values) {
  std::vector<Span> found;
  for (const auto& secret : values) {
    const std::string_view value = secret.view();
    if (value.empty()) continue;
    for (auto at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
      found.push_back({at, at + value.size()});
    }
  }
  std::ranges::sort(found, {}, &Span::begin);
  std::vector<Span> merged;
  for (const auto& span : found) {
    if (!merged.empty() && span.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Whether a Pass token or a bearer token could begin at the start of `rest`,
// the text from a position up to the cut: each of its characters matches
// the prefix as far as the cut lets it be seen.
bool could_begin_token(std::string_view rest) {
  for (const std::string_view prefix : {PASS_TOKEN_PREFIX, JWT_PREFIX}) {
    const std::size_t seen = std::min(prefix.size(), rest.size());
    if (rest.substr(0, seen) == prefix.substr(0, seen)) return true;
  }
  return false;
}

}  // namespace

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string redact_values(std::string_view text, std::span<const Secret> secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& span : value_spans(text, secrets)) {
    out.append(text.substr(at, span.begin - at));
    out += REDACTED;
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

std::size_t kept_before_cut(std::string_view head, std::span<const Secret> values) {
  const std::size_t cut = head.size();
  std::size_t keep = cut;
  // A value carried on past the cut: its start ends the head. The longest
  // such end of each value lies furthest back.
  for (const auto& secret : values) {
    const std::string_view value = secret.view();
    if (value.empty()) continue;
    for (std::size_t k = std::min(value.size() - 1, cut); k > 0; --k) {
      if (head.substr(cut - k) == value.substr(0, k)) {
        keep = std::min(keep, cut - k);
        break;
      }
    }
  }
  const auto spans = value_spans(head, values);
  for (;;) {
    const std::size_t before = keep;
    // A whole value the kept end now falls inside would be left cut in two:
    // it goes with the tail.
    const auto after = std::ranges::upper_bound(spans, keep, {}, &Span::begin);
    if (after != spans.begin() && std::prev(after)->end > keep) keep = std::prev(after)->begin;
    // A token run the kept end falls inside (or that reaches the cut) would
    // be redacted as a whole only if all of it were there: from the first
    // place in it a Pass token or a bearer token could begin, it goes.
    if (keep > 0 && is_token_char(head[keep - 1]) && (keep == cut || is_token_char(head[keep]))) {
      std::size_t run = keep;
      while (run > 0 && is_token_char(head[run - 1])) --run;
      for (std::size_t i = run; i < keep; ++i) {
        if (could_begin_token(head.substr(i))) {
          keep = i;
          break;
        }
      }
    }
    if (keep == before) return keep;
  }
}

}  // namespace tovlane
