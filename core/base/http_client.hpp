// A small HTTPS client over libcurl for every call the application makes to a
// web service (the update server, the storage providers' APIs).
//
// What it guarantees, whatever the caller asks:
// - https only: an address of any other scheme is refused before anything is
//   sent, and a redirect is followed only when asked, only to https, at most 5;
// - the server's certificate and name are always verified, against the
//   system's store or, when `ca_file` is set, against that file alone (tests);
// - bounded: a connect time-out, an optional total time-out, a low-speed
//   time-out (a transfer slower than `low_speed.bytes` a second for
//   `low_speed.window` is ended), and a cap on the reply's body;
// - cancellable through `stop` (checked at least once a second);
// - secrets stay out of memory it releases: the request's header lines and
//   body are `Secret`s, the copies libcurl is given are wiped, and the reply's
//   body is a `Secret` whose growing buffer is wiped on every move.
//
// A reply with any status (404, 500...) is a reply, not an error; errors are
// the failures to get one, as ready-to-show sentences naming the host only
// (never the path or query, which may carry keys).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"

namespace tovlane::http {

struct LowSpeed {
  std::uint64_t bytes = 1024;  // fewer bytes a second than this...
  std::chrono::seconds window{30};  // ...for this long ends the transfer
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD...
  std::string url;             // must begin with "https://"
  // Whole header lines, "Name: value" (Authorization lines included).
  std::vector<Secret> headers;
  Secret body;  // sent as is when not empty (or when the method is POST/PUT)
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit on the whole
  LowSpeed low_speed;
  std::uint64_t max_reply_bytes = 8u << 20;  // the body's cap
  bool follow_redirects = false;  // https targets only, at most 5
  std::string ca_file;            // empty: the system's certificate store
  std::stop_token stop;           // a stop request ends the transfer
  // When set, the body is handed over piece by piece instead of being kept
  // (the cap still applies); returning false ends the transfer with `sink_error`.
  std::function<bool(std::string_view chunk)> sink;
  std::string sink_error = "the answer could not be stored";
};

struct Reply {
  long status = 0;
  // The final answer's headers, names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  Secret body;  // empty when a sink took it
  std::uint64_t body_bytes = 0;  // bytes received, kept or sunk

  // The first header of that name (lower case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Performs one request and waits for its end. Safe to call from any thread,
// several at a time.
std::expected<Reply, std::string> perform(const Request& request);

// The host part of an https address ("" when it has none); used in texts.
std::string host_of(std::string_view url);

}  // namespace tovlane::http
