// Backblaze B2: from one application key, authorise, check that the key may
// make buckets and keys, make a private bucket and a key restricted to it,
// then delete the pasted key when it is allowed to.
#include <sodium.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "storage/providers/bootstrap.hpp"

namespace tovlane {
namespace {

using json = nlohmann::json;

SetupError refused(std::string text) { return SetupError{SetupError::Kind::Refused, std::move(text)}; }

// "Basic " + Base64 of "<key id>:<key>"; the joined text is wiped once encoded.
Secret basic_authorization(std::string_view key_id, std::string_view key) {
  // The reserve covers the full length, so the appends never reallocate; a regrown string would
  // leave a copy of the key in freed memory that the wipe below cannot reach.
  std::string joined;
  joined.reserve(key_id.size() + 1 + key.size());
  joined.append(key_id).append(":").append(key);
  // The encoded length counts the terminating NUL. With key id "ab" and key "cd" the joined text
  // is 5 bytes, the Base64 is 8 characters and encoded_len is 9, so value starts at 15 bytes and
  // ends at 14.
  const std::size_t encoded_len = sodium_base64_ENCODED_LEN(joined.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string value(6 + encoded_len, '\0');
  value.replace(0, 6, "Basic ");
  sodium_bin2base64(value.data() + 6, encoded_len, reinterpret_cast<const unsigned char*>(joined.data()),
                    joined.size(), sodium_base64_VARIANT_ORIGINAL);
  wipe(joined);
  value.resize(value.size() - 1);  // the encoder's terminating NUL
  return Secret::adopt(std::move(value));
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A text member of an object, or "" when absent or not a text.
std::string text_member(const json& object, std::string_view name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A text member moved out into a Secret ("" when absent or not a text).
Secret take_secret(json& object, std::string_view name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  // Moves the text out, where get<std::string>() would leave the secret in the answer as well. The
  // member remains in a moved-from state, so take each name once.
  return Secret::adopt(std::move(it->get_ref<std::string&>()));
}

}  // namespace

// The match is exact and case-sensitive, and an empty list grants nothing.
bool B2Authorization::can(std::string_view capability) const {
  return std::ranges::find(capabilities, capability) != capabilities.end();
}

// Lack of an account id or of a right is Refused; an unusable address or a missing token is
// Unanswered. The token is taken first, so it has left the answer whichever way this ends.
std::expected<B2Authorization, SetupError> read_b2_authorization(json& answer) {
  B2Authorization a;
  a.token = take_secret(answer, "authorizationToken");
  // The contains() test has to come first: on a mutable JSON object operator[] inserts a null for
  // a missing key, and on a value that is neither object nor null it throws.
  const auto account = answer.is_object() && answer.contains("accountId") ? api_identifier(answer["accountId"])
                                                                           : std::nullopt;
  if (!account) return std::unexpected(refused("Backblaze's answer had no account id"));
  a.account_id = *account;
  // Stays an empty object when the answer has no apiInfo.storageApi. No capability is then found,
  // and the call ends with the refusal about buckets and keys before the addresses are looked at.
  json storage = json::object();
  if (answer.is_object() && answer.contains("apiInfo") && answer["apiInfo"].is_object() &&
      answer["apiInfo"].contains("storageApi")) {
    storage = answer["apiInfo"]["storageApi"];
  }
  a.api_url = without_trailing_slashes(text_member(storage, "apiUrl"));
  a.s3_api_url = without_trailing_slashes(text_member(storage, "s3ApiUrl"));
  if (storage.is_object() && storage.contains("capabilities") && storage["capabilities"].is_array()) {
    for (const auto& c : storage["capabilities"]) {
      if (c.is_string()) a.capabilities.push_back(c.get<std::string>());
    }
  }
  const bool buckets = a.can("writeBuckets");
  const bool keys = a.can("writeKeys");
  // The double lack is tested first, since either single test would name just one of the missing
  // rights. With "listBuckets" and "writeKeys" alone, buckets is false and keys is true, giving
  // "this key cannot make buckets".
  if (!buckets && !keys) return std::unexpected(refused("this key cannot make buckets or keys"));
  if (!buckets) return std::unexpected(refused("this key cannot make buckets"));
  if (!keys) return std::unexpected(refused("this key cannot make keys"));
  // Later requests carry the token to api_url, and s3_api_url becomes the store's endpoint, so
  // both must be https before anything is made.
  if (!is_https_url(a.api_url) || !is_https_url(a.s3_api_url) || a.token.empty()) {
    return std::unexpected(SetupError{
        SetupError::Kind::Unanswered,
        tidy_error_text("b2_authorize_account named " + a.api_url + " and " + a.s3_api_url)});
  }
  return a;
}

namespace {

// Calls go to the address the authorisation named, not to the client's configured host. The token
// is sent bare, without a scheme word, and in a Secret of its own, because provider_call clears
// the one in the request while auth's is needed again.
std::expected<WipedJson, SetupError> post(const ProviderClient& client, const B2Authorization& auth, std::string_view call,
                                          const nlohmann::ordered_json& body, const Unsaid& unsaid) {
  return converse(client, post_json(auth.api_url + "/b2api/v3/" + std::string(call), Secret(auth.token.view()), body),
                  &backblaze_answer, unsaid);
}

// Has no error path: whatever happens becomes an outcome for the caller to record. Without the
// deleteKeys right no request is sent at all.
DeleteOutcome delete_pasted_key(const ProviderClient& client, const B2Authorization& auth, std::string_view key_id,
                                const Unsaid& unsaid) {
  if (!auth.can("deleteKeys")) return DeleteOutcome{DeleteOutcome::Kind::NotDone, "the key you pasted lacks deleteKeys"};
  auto gone = post(client, auth, "b2_delete_key", {{"applicationKeyId", key_id}}, unsaid);
  if (!gone) {
    return DeleteOutcome{gone.error().kind == SetupError::Kind::Unanswered ? DeleteOutcome::Kind::NotDone
                                                                           : DeleteOutcome::Kind::Refused,
                         std::move(gone.error().text)};
  }
  return DeleteOutcome{DeleteOutcome::Kind::Deleted, ""};
}

// Each secret goes into `unsaid` as soon as it is known, so converse can redact it from the
// replies that follow. Every failure returns at once, except that of the final deletion.
Bootstrap talk_b2(const ProviderClient& client, std::string_view key_id, std::string_view key,
                  std::string_view bucket, const SetupCallbacks& report, Unsaid& unsaid) {
  ProviderRequest first;
  first.url = "https://" + client.hosts.backblaze_api + "/b2api/v3/b2_authorize_account";
  first.authorization = basic_authorization(key_id, key);
  // Must precede the std::move(first) below, which gives the value away, and the call itself,
  // whose error text may quote the header.
  unsaid.add(first.authorization.view().substr(6));  // the pair as Base64, after "Basic "
  report.progress(0);

  auto answer = converse(client, std::move(first), &backblaze_answer, unsaid);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto auth = read_b2_authorization(answer->get());
  if (!auth) return std::unexpected(std::move(auth.error()));
  unsaid.add(auth->token.view());

  auto made_bucket = post(client, *auth, "b2_create_bucket",
                          {{"accountId", auth->account_id}, {"bucketName", bucket}, {"bucketType", "allPrivate"}},
                          unsaid);
  if (!made_bucket) return std::unexpected(std::move(made_bucket.error()));
  // One star opens the expected and the next the WipedJson, which yields const JSON. There
  // operator[] on a missing key is undefined behaviour, hence contains() first.
  const auto bucket_id =
      (*made_bucket)->contains("bucketId") ? api_identifier((**made_bucket)["bucketId"]) : std::nullopt;
  if (!bucket_id) return std::unexpected(refused("Backblaze's answer had no bucket id"));
  report.log("storage: set up: the bucket " + std::string(bucket) + " was made");
  report.progress(1);

  nlohmann::ordered_json capabilities = nlohmann::ordered_json::array();
  for (const auto c : B2_KEY_CAPABILITIES) capabilities.push_back(c);
  auto made_key = post(client, *auth, "b2_create_key",
                       {{"accountId", auth->account_id},
                        {"capabilities", std::move(capabilities)},
                        {"keyName", bucket},
                        {"bucketId", *bucket_id}},
                       unsaid);
  if (!made_key) return std::unexpected(std::move(made_key.error()));
  MadeStore store;
  // Both halves are registered before they are checked; Unsaid::add skips an empty one, so that
  // order does no harm.
  store.access_key_id = take_secret(made_key->get(), "applicationKeyId");
  store.secret_key = take_secret(made_key->get(), "applicationKey");
  unsaid.add(store.access_key_id.view());
  unsaid.add(store.secret_key.view());
  if (store.access_key_id.empty() || store.secret_key.empty()) {
    return std::unexpected(refused("Backblaze's answer had no key"));
  }
  // The new pair as Basic credentials would carry it, as the pasted one is.
  unsaid.add(basic_authorization(store.access_key_id.view(), store.secret_key.view()).view().substr(6));
  store.provider = "b2";
  store.endpoint = auth->s3_api_url;
  store.bucket = std::string(bucket);
  report.log("storage: set up: a key for that bucket alone was made");

  // Comes last, once the store is complete: a key that could not be deleted is recorded and
  // logged, and the set-up still succeeds.
  store.deleted = delete_pasted_key(client, *auth, key_id, unsaid);
  report.log(store.deleted.kind == DeleteOutcome::Kind::Deleted
                 ? std::string("storage: set up: the pasted key was deleted")
                 : "storage: set up: the pasted key was not deleted: " + store.deleted.text);
  return store;
}

}  // namespace

Bootstrap bootstrap_b2(const ProviderClient& client, std::string_view key_id, std::string_view key,
                       std::string_view bucket, const SetupCallbacks& report) {
  // Trimming comes before the values are registered, so `unsaid` holds the very bytes that are
  // sent. Registered as "abc" plus a newline, the key would not be found in a reply quoting "abc".
  key_id = trim(key_id);
  key = trim(key);
  Unsaid unsaid;
  unsaid.add(key_id);
  unsaid.add(key);
  auto made = talk_b2(client, key_id, key, bucket, report, unsaid);
  // Catches texts that never passed through converse, such as the one from read_b2_authorization
  // that quotes the addresses Backblaze sent.
  if (!made) made.error().text = unsaid.scrub(made.error().text);
  return made;
}

Bootstrap bootstrap_bucket(const ProviderClient& client, const PastedCredential& pasted, std::string_view bucket,
                           const SetupCallbacks& report) {
  // Every provider text other than exactly "b2" takes the Cloudflare path, which reads just the
  // token.
  if (pasted.provider == "b2") return bootstrap_b2(client, pasted.key_id.view(), pasted.key.view(), bucket, report);
  return bootstrap_r2(client, pasted.token.view(), bucket, report);
}

}  // namespace tovlane
