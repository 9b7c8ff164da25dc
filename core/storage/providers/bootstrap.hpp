// The provider conversations of the guided set-up: from one pasted
// credential (a Cloudflare API token, or a Backblaze B2 key id and key) make a
// private bucket with the given name and a key that reaches that bucket
// alone, delete the pasted credential, and answer the store's S3 address and
// key pair. They run on the set-up's blocking thread, never touch the App, and
// report only through the callbacks they are given. Nothing made before a
// failure is removed again.
#pragma once

#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"
#include "base/secret_json.hpp"
#include "storage/providers/http.hpp"

namespace tovlane {

// What became of the pasted credential.
struct DeleteOutcome {
  enum class Kind : std::uint8_t { Deleted, NotDone, Refused };
  Kind kind = Kind::NotDone;
  std::string text;  // NotDone: why; Refused: the provider's words
};

struct MadeStore {
  std::string provider;  // "r2" or "b2"
  std::string endpoint;  // an https address
  std::string bucket;
  Secret access_key_id;
  Secret secret_key;
  DeleteOutcome deleted;
};

struct SetupError {
  enum class Kind : std::uint8_t {
    Refused,     // the provider answered and said no, or its answer lacked what was needed
    Unanswered,  // no usable answer: the transport's words
  };
  Kind kind = Kind::Refused;
  std::string text;
};

using Bootstrap = std::expected<MadeStore, SetupError>;

// The pasted credential, as the page sent it (trimmed here before use).
struct PastedCredential {
  std::string provider;  // "r2" (token) or "b2" (key id and key)
  Secret token;
  Secret key_id;
  Secret key;
};

Bootstrap bootstrap_r2(const ProviderClient& client, std::string_view token, std::string_view bucket,
                       const SetupCallbacks& report);
Bootstrap bootstrap_b2(const ProviderClient& client, std::string_view key_id, std::string_view key,
                       std::string_view bucket, const SetupCallbacks& report);
// The conversation of the credential's provider.
Bootstrap bootstrap_bucket(const ProviderClient& client, const PastedCredential& pasted, std::string_view bucket,
                           const SetupCallbacks& report);

// A parsed answer whose strings are wiped when it goes (answers carry new keys).
class WipedJson {
 public:
  WipedJson() = default;
  explicit WipedJson(nlohmann::json value) : value_(std::move(value)) {}
  WipedJson(WipedJson&&) = default;
  WipedJson& operator=(WipedJson&& other) noexcept {
    wipe_strings(value_);
    value_ = std::move(other.value_);
    return *this;
  }
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { wipe_strings(value_); }

  const nlohmann::json& operator*() const { return value_; }
  const nlohmann::json* operator->() const { return &value_; }
  nlohmann::json& get() { return value_; }

 private:
  nlohmann::json value_;
};

// What a conversation must never repeat in a text it logs or answers: the
// pasted credential and every secret the providers have answered so far (a
// session token, a new key). A provider may quote any of them back.
class Unsaid {
 public:
  void add(std::string_view value) {
    if (!value.empty()) values_.emplace_back(value);
  }
  std::span<const Secret> values() const { return values_; }
  // The text with every value replaced by "(redacted)".
  std::string scrub(std::string_view text) const;

 private:
  std::vector<Secret> values_;
};

// The readers of the two providers' answers: the accepted answer's useful
// part (Cloudflare's "result", JSON null when absent; Backblaze's whole
// answer), or the refusal's sentence, with the `unsaid` values redacted. The
// body is wiped once read.
std::expected<WipedJson, std::string> cloudflare_answer(ProviderReply& reply, std::span<const Secret> unsaid = {});
std::expected<WipedJson, std::string> backblaze_answer(ProviderReply& reply, std::span<const Secret> unsaid = {});

// One request and its accepted answer: `Unanswered` with the client's words
// when no reply came, `Refused` with the reader's sentence when the answer
// was not accepted; either text without the `unsaid` values.
using AnswerReader = std::expected<WipedJson, std::string> (*)(ProviderReply&, std::span<const Secret>);
std::expected<WipedJson, SetupError> converse(const ProviderClient& client, ProviderRequest request,
                                             AnswerReader read, const Unsaid& unsaid);

// The first element of a permission-group list that grants writing to R2
// bucket items; none when the list holds none (or is not a list).
const nlohmann::json* find_r2_write_group(const nlohmann::json& groups);

// What Backblaze's authorisation answered, checked: the key may make buckets
// and keys, both addresses are https, a token came back. The token is moved
// out of the answer.
struct B2Authorization {
  Secret token;
  std::string account_id;
  std::string api_url;     // without trailing "/"
  std::string s3_api_url;  // without trailing "/"
  std::vector<std::string> capabilities;

  bool can(std::string_view capability) const;
};
std::expected<B2Authorization, SetupError> read_b2_authorization(nlohmann::json& answer);

// The capabilities of the key made for the new bucket, in the order sent.
inline constexpr std::string_view B2_KEY_CAPABILITIES[] = {
    "listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles", "readBucketEncryption",
    "writeBucketEncryption"};

}  // namespace tovlane
