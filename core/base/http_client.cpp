/*
 * Carries out an HTTPS request with libcurl and answers a Reply or a sentence saying what went
 * wrong. perform sets up the handle and blocks its caller in curl_easy_perform, during which
 * libcurl calls on_header, on_body and on_progress. These share one Transfer, reached through a
 * plain pointer; on_body and on_progress end the transfer by their return value and leave a flag
 * there. After a failure, failure_text makes the sentence from libcurl's code, the Transfer and
 * the time taken. After a success the headers and body move from the Transfer into the Reply.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace tovlane::http {
namespace {

constexpr long MAX_REDIRECTS = 5;

// libcurl's global set-up must come before the first handle and may not be safe to run from two
// threads at once, so call_once guards it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Header lines handed to libcurl; their copies are wiped before release.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* p = list_; p; p = p->next) {
      if (p->data) sodium_memzero(p->data, std::strlen(p->data));
    }
    curl_slist_free_all(list_);
  }
  // A failed append returns null and leaves the old list intact, so list_ is overwritten only on
  // success and the destructor can still wipe and free it.
  bool add(const char* line) {
    curl_slist* next = curl_slist_append(list_, line);
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks share during one transfer.
struct Transfer {
  const Request* request = nullptr;
  std::string body;  // grows by whole copies, the old buffer wiped each time
  std::uint64_t received = 0;
  // libcurl reports a refused chunk only as CURLE_WRITE_ERROR; this flag and the next let
  // failure_text tell the two reasons apart.
  bool too_large = false;
  bool sink_refused = false;
  bool stopped = false;
  std::vector<std::pair<std::string, std::string>> headers;

  // On a failed transfer the part of the body already received is still here and is wiped with it.
  ~Transfer() { wipe(body); }

  // A plain append that outgrew the buffer would free the old one unwiped. With 4000 bytes held in
  // a capacity of 4096, a chunk of 200 moves the body to a buffer of at least 8192.
  void keep(const char* data, std::size_t n) {
    if (body.size() + n > body.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(body.capacity() * 2, body.size() + n));
      bigger.append(body);
      wipe(body);
      body.swap(bigger);
    }
    body.append(data, n);
  }
};

// Returning less than the chunk's size makes libcurl end the transfer. The limit is tested before
// the chunk is passed on: with a limit of 100 and 90 received, 10 more bytes are accepted, while
// 20 more are refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.received + n > t.request->max_reply_bytes) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->sink) {
    if (!t.request->sink(std::string_view(data, n))) {
      t.sink_refused = true;
      return 0;
    }
  } else {
    t.keep(data, n);
  }
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header lines arrive from libcurl with their line ending, so CR and LF are cut at the back as
// well as blanks.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Names are stored in lower case for Reply::header to find. A line without a colon, such as the
// blank one that ends the headers, is dropped but still counted as handled, since any other return
// value would end the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();  // a new answer (after a redirect or a 100 Continue)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(lower(strip(line.substr(0, colon))), std::string(strip(line.substr(colon + 1))));
  }
  return n;
}

// A nonzero answer makes libcurl give up with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->stop.stop_requested()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

// Rounds up, so that a short timeout does not read as zero: 1500 ms gives (1500 + 999) / 1000 = "2
// seconds", and 1 ms gives "1 second".
std::string seconds_text(std::chrono::milliseconds ms) {
  const auto s = (ms.count() + 999) / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

std::string failure_text(CURLcode code, const Transfer& t, const Request& r, std::string_view host,
                         std::chrono::steady_clock::duration elapsed, const char* detail) {
  const std::string h(host);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // perform has already refused a first address that is not https, so when redirects are
      // followed this code points to a redirect's target.
      return r.follow_redirects ? h + " sent the request to an address that is not https; it was not followed"
                                : "only https addresses are allowed";
    case CURLE_TOO_MANY_REDIRECTS:
      return h + " redirected the request too many times";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not find " + h;
    case CURLE_COULDNT_CONNECT:
      return "could not connect to " + h;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return "could not make a secure connection to " + h + " (" + detail + ")";
    case CURLE_FILESIZE_EXCEEDED:
      return "the answer from " + h + " is larger than " + std::to_string(r.max_reply_bytes) + " bytes";
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl's clock and ours differ by a little; a low-speed stop needs
      // its whole window first.
      const bool low_speed_possible = elapsed >= r.low_speed.window;
      // The 100 ms of slack lets a transfer that ended after 29.95 s count as having reached a
      // total timeout of 30 s.
      if (r.total_timeout &&
          (elapsed + std::chrono::milliseconds(100) >= *r.total_timeout || !low_speed_possible)) {
        return h + " did not answer within " + seconds_text(*r.total_timeout);
      }
      // Leaving out the first letter matches both "Connection" and "connect" in libcurl's message.
      if (t.received == 0 && t.headers.empty() && std::string_view(detail).find("onnect") != std::string_view::npos) {
        return "could not connect to " + h + " within " + seconds_text(r.connect_timeout);
      }
      return "the transfer from " + h + " stalled";
    }
    case CURLE_ABORTED_BY_CALLBACK:
      return "the transfer from " + h + " was stopped";
    case CURLE_WRITE_ERROR:
      if (t.too_large) {
        return "the answer from " + h + " is larger than " + std::to_string(r.max_reply_bytes) + " bytes";
      }
      if (t.sink_refused) return r.sink_error;
      break;
    case CURLE_PARTIAL_FILE:
      return "the answer from " + h + " was cut short";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "the connection to " + h + " broke off";
    default:
      break;
  }
  // A write error with neither flag set also ends up here. libcurl may leave the detail buffer
  // empty, and its general text for the code then stands in.
  std::string text = "the request to " + h + " failed: ";
  text += *detail ? detail : curl_easy_strerror(code);
  return text;
}

}  // namespace

// The comparison is exact and the stored names are lower case, so ask for "content-type", not
// "Content-Type". Of repeated headers the first is given. The view points into this Reply and must
// not outlive it.
std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string host_of(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return "";
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

std::expected<Reply, std::string> perform(const Request& r) {
  if (!r.url.starts_with("https://") || host_of(r.url).empty()) {
    return std::unexpected(std::string("only https addresses are allowed"));
  }
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("the web request could not be prepared"));
  CURL* c = easy.get();

  Transfer t;
  t.request = &r;
  HeaderList headers;
  for (const auto& line : r.headers) {
    if (!headers.add(line.c_str())) return std::unexpected(std::string("the web request could not be prepared"));
  }
  // libcurl keeps pointers to this buffer, the Transfer, the header list and the request body
  // rather than copies, so they must stay alive until curl_easy_perform returns.
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout->count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.low_speed.bytes));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed.window.count()));
  // Refuses early when the server announces too great a length; on_body counts the bytes as well,
  // because a length may not be announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_reply_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // libcurl calls the progress callback only when this is off, and a stop request is noticed only
  // there.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tovlane");
  if (headers.get()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET" || !r.body.empty()) {
    // Setting POSTFIELDS turns the request into a POST, so another method, including a GET with a
    // body, has to be named here.
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // libcurl reads the body from the Secret's own buffer; no copy is made.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // The size is set explicitly because libcurl would otherwise measure the body up to its first
    // zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
  }

  const auto began = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(c);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  // An HTTP error status is not a failure here: a 404 comes back as a Reply with status 404.
  if (code != CURLE_OK) {
    return std::unexpected(failure_text(code, t, r, host_of(r.url), elapsed, detail));
  }
  Reply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.headers = std::move(t.headers);
  // Counts the bytes handed to a sink too, in which case the reply's body stays empty.
  reply.body_bytes = t.received;
  reply.body = Secret::adopt(std::move(t.body));
  return reply;
}

}  // namespace tovlane::http
