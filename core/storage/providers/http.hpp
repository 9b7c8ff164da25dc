// The small facility under the guided set-up's talks with Cloudflare and
// Backblaze: one blocking HTTPS request carrying a secret Authorization value,
// its reply read as text, a provider's error answer turned into one short
// sentence, the checks on identifiers and addresses that come back, and the
// two callbacks through which a conversation reports its progress.
//
// Every request goes through the shared HTTPS client (https only,
// certificate verification always on, no redirect followed, a time-out for
// the whole request, a cap on the reply's size). The hosts it talks to are
// settings of the build; only a test build points them at stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"

namespace tovlane {

// Where the providers are reached. The defaults are the providers' public
// hosts; a test build names its stand-ins ("127.0.0.1:<port>") and their CA.
struct ProviderHosts {
  std::string cloudflare_api = "api.cloudflare.com";
  std::string backblaze_api = "api.backblazeb2.com";
  // An R2 account's S3 address is "https://<account id>." + this.
  std::string r2_storage_domain = "r2.cloudflarestorage.com";
  std::string ca_file;  // empty: the system's certificate store
};

// The set-up's client: the hosts, the time-out of one request and the cap on
// one reply.
struct ProviderClient {
  ProviderHosts hosts;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::uint64_t max_reply_bytes = std::uint64_t{4} << 20;
  std::stop_token stop;  // a stop request ends the request under way

  // Fails when a CA file is named that cannot be read.
  static std::expected<ProviderClient, std::string> build(ProviderHosts hosts,
                                                          std::chrono::milliseconds timeout);
};

struct ProviderRequest {
  std::string url;
  Secret authorization;  // the whole header value ("Bearer ...", "Basic ...", a bare token)
  std::string method = "GET";
  std::optional<std::string> body;  // JSON text, sent with Content-Type application/json
};

struct ProviderReply {
  std::uint16_t status = 0;
  Secret body;  // as text, invalid UTF-8 replaced by U+FFFD; may hold a new key
};

// Sends one request and waits for the whole reply (at most the client's
// time-out). Any status is a reply; the error is the failure to get one, as
// the client's sentence, or "the pasted value is not one header" when the
// Authorization value holds a byte no header value may hold (nothing is sent
// then). The request's copy of the Authorization value is wiped on every path.
std::expected<ProviderReply, std::string> provider_call(const ProviderClient& client, ProviderRequest request);

// A POST of the value's compact JSON text.
ProviderRequest post_json(std::string url, Secret authorization, const nlohmann::ordered_json& value);

// "https://" + the Cloudflare API host + "/client/v4" + path.
std::string cloudflare_url(const ProviderHosts& hosts, std::string_view path);

// The one sentence a provider's unaccepted answer becomes: its "errors"
// messages joined by "; ", else its "message", else "<provider> answered
// <status>". An answer that is not JSON is echoed (tidied) only when its
// status is not 2xx: a successful answer's body may carry what was just made.
// Every value in `unsaid` (the pasted credential, the secrets received so
// far) is redacted before the text is tidied, so a cut cannot leave part of
// one behind.
std::string api_error_text(std::string_view provider, std::uint16_t status, const nlohmann::json* parsed,
                           std::string_view body, std::span<const Secret> unsaid = {});

// White space runs collapsed to one blank, ends trimmed, cut to 160
// characters followed by "…".
std::string tidy_error_text(std::string_view text);

// The trimmed text when the value is a text of 1 to 64 ASCII letters or digits.
std::optional<std::string> api_identifier(const nlohmann::json& value);
// api_identifier of an object's "id" member; none for anything else.
std::optional<std::string> member_id(const nlohmann::json* object);
// The "name" members that are texts, in order.
std::vector<std::string> account_names(const nlohmann::json& elements);

// True when the text begins "https://" (exactly so) and goes on after it.
bool is_https_url(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// What the guided set-up works with, fixed by the build (tests point it at
// stand-ins and shorten the waits).
struct SetupSettings {
  ProviderHosts hosts;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The wait before the doctor is asked again after a "denied" (new keys
  // take a moment to reach every server of a provider).
  std::chrono::milliseconds denied_wait{std::chrono::seconds(3)};
  std::function<std::string()> bucket_name;  // none: a fresh random name
};

// How a conversation reports: the step reached (0 making the bucket, 1
// making a key) and lines for the app log.
struct SetupCallbacks {
  std::function<void(int step)> progress;
  std::function<void(std::string_view line)> log;
};

}  // namespace tovlane
