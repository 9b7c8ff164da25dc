// Cloudflare R2: from one API token, find its account, make a private R2
// bucket, make a token that may write to that bucket alone, derive its S3 key
// pair (the token's id, and the SHA-256 of its value), then delete the pasted
// token.
#include <string>
#include <utility>

#include "base/text.hpp"
#include "storage/providers/bootstrap.hpp"

namespace tovlane {
namespace {

using json = nlohmann::json;

constexpr std::string_view R2_WRITE_GROUP = "Workers R2 Storage Bucket Item Write";
// Serves twice: as the prefix a permission group's scope must have, and as the head of the
// resource name in the new token's policy. A change affects both.
constexpr std::string_view R2_BUCKET_SCOPE = "com.cloudflare.edge.r2.bucket";

// Tidied here because the text may contain account names from the reply, which can be long or hold
// line breaks.
SetupError refused(std::string_view text) { return SetupError{SetupError::Kind::Refused, tidy_error_text(text)}; }

// The talk with the API under one Authorization value.
class Cloudflare {
 public:
  // The client is kept by reference and must outlive this object. The 7 is the length of "Bearer
  // "; with the full size reserved, no regrowth leaves a stray copy of the token behind. The token
  // is registered as unsaid before any request can be made.
  Cloudflare(const ProviderClient& client, std::string_view token) : client_(client) {
    std::string value;
    value.reserve(7 + token.size());
    value.append("Bearer ").append(token);
    auth_ = Secret::adopt(std::move(value));
    unsaid.add(token);
  }

  std::expected<WipedJson, SetupError> get(std::string_view path) const { return send("GET", path); }
  std::expected<WipedJson, SetupError> remove(std::string_view path) const { return send("DELETE", path); }
  std::expected<WipedJson, SetupError> post(std::string_view path, const nlohmann::ordered_json& body) const {
    // Each request gets its own Secret, since provider_call clears the one it is given and auth_
    // has to serve the whole conversation.
    return converse(client_, post_json(cloudflare_url(client_.hosts, path), Secret(auth_.view()), body),
                    &cloudflare_answer, unsaid);
  }

  // The pasted token and what the conversation has been given since.
  Unsaid unsaid;

 private:
  std::expected<WipedJson, SetupError> send(std::string method, std::string_view path) const {
    ProviderRequest r;
    r.url = cloudflare_url(client_.hosts, path);
    r.authorization = Secret(auth_.view());
    r.method = std::move(method);
    return converse(client_, std::move(r), &cloudflare_answer, unsaid);
  }

  const ProviderClient& client_;
  Secret auth_;
};

// The token's one account id, or the refusal.
std::expected<std::string, SetupError> only_account(const json& accounts) {
  // A token that reaches several accounts is refused, not resolved by choosing one: accounts named
  // "A" and "B" give "this token reaches several accounts: A, B". The size checks also make
  // accounts[0] below valid.
  if (!accounts.is_array() || accounts.empty()) return std::unexpected(refused("Cloudflare has no account for this token"));
  if (accounts.size() > 1) {
    std::string names;
    for (const auto& name : account_names(accounts)) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(refused("this token reaches several accounts: " + names));
  }
  auto id = member_id(&accounts[0]);
  if (!id) return std::unexpected(refused("Cloudflare's answer had no account id"));
  return *id;
}

// Deletes the pasted token (the one the requests are made with): ask its id,
// then delete that id. Never fails the set-up.
DeleteOutcome delete_pasted_token(const Cloudflare& api) {
  // Keeps apart the two ways to fail: no usable reply becomes NotDone, while a reply that said no
  // becomes Refused with its sentence.
  const auto outcome = [](const SetupError& e) {
    return DeleteOutcome{e.kind == SetupError::Kind::Unanswered ? DeleteOutcome::Kind::NotDone
                                                                : DeleteOutcome::Kind::Refused,
                         e.text};
  };
  // The verify call describes the token in the Authorization header, which is how the pasted
  // token's id is learnt without the user giving it.
  auto verified = api.get("/user/tokens/verify");
  if (!verified) return outcome(verified.error());
  auto id = member_id(&**verified);
  if (!id) return DeleteOutcome{DeleteOutcome::Kind::Refused, "Cloudflare's answer had no token id"};
  // The id has passed api_identifier, so it holds letters and digits alone and cannot alter the
  // path it is joined to.
  auto gone = api.remove("/user/tokens/" + *id);
  if (!gone) return outcome(gone.error());
  return DeleteOutcome{DeleteOutcome::Kind::Deleted, ""};
}

}  // namespace

// The pointer refers into `groups` and is valid only while that JSON lives; null means no match.
const json* find_r2_write_group(const json& groups) {
  if (!groups.is_array()) return nullptr;
  for (const auto& g : groups) {
    if (!g.is_object()) continue;
    const auto name = g.find("name");
    if (name == g.end() || !name->is_string() || name->get_ref<const std::string&>() != R2_WRITE_GROUP) continue;
    const auto scopes = g.find("scopes");
    // A group without a scopes list is accepted on its name alone. Where a list exists, one entry
    // must start with the bucket scope, so an empty list rejects the group and the search goes on.
    if (scopes == g.end() || !scopes->is_array()) return &g;
    for (const auto& s : *scopes) {
      if (s.is_string() && s.get_ref<const std::string&>().starts_with(R2_BUCKET_SCOPE)) return &g;
    }
  }
  return nullptr;
}

namespace {

// The account comes first because the bucket's path, the policy and the endpoint are all built
// from its id. The bucket is made before the permission group is looked up, so a failure from
// there on leaves the bucket in place.
Bootstrap talk_r2(const ProviderClient& client, Cloudflare& api, std::string_view bucket,
                  const SetupCallbacks& report) {
  report.progress(0);

  auto accounts = api.get("/accounts");
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto account = only_account(**accounts);
  if (!account) return std::unexpected(std::move(account.error()));

  if (auto made = api.post("/accounts/" + *account + "/r2/buckets", {{"name", bucket}}); !made) {
    return std::unexpected(std::move(made.error()));
  }
  report.log("storage: set up: the bucket " + std::string(bucket) + " was made");
  report.progress(1);

  auto groups = api.get("/user/tokens/permission_groups");
  if (!groups) return std::unexpected(std::move(groups.error()));
  // member_id accepts null, so an unlisted group and a group without a usable id end in the same
  // refusal.
  const auto group = member_id(find_r2_write_group(**groups));
  if (!group) return std::unexpected(refused("Cloudflare did not list the R2 bucket permission"));

  // For account "ab12" and bucket "media" this is
  // "com.cloudflare.edge.r2.bucket.ab12_default_media". Naming that one bucket is what confines
  // the new token to it.
  const std::string resource = std::string(R2_BUCKET_SCOPE) + "." + *account + "_default_" + std::string(bucket);
  const nlohmann::ordered_json policy = {{"effect", "allow"},
                                         {"resources", {{resource, "*"}}},
                                         {"permission_groups", nlohmann::ordered_json::array({{{"id", *group}}})}};
  auto made = api.post("/user/tokens", {{"name", bucket}, {"policies", nlohmann::ordered_json::array({policy})}});
  if (!made) return std::unexpected(std::move(made.error()));
  auto token_id = member_id(&**made);
  if (!token_id) return std::unexpected(refused("Cloudflare's answer had no token id"));
  Secret value;
  // Cloudflare's "result" may be null here; find() on a JSON value that is not an object returns
  // end(), so value stays empty and is refused below.
  if (auto v = made->get().find("value"); v != made->get().end() && v->is_string()) {
    value = Secret::adopt(std::move(v->get_ref<std::string&>()));
  }
  if (value.empty()) return std::unexpected(refused("Cloudflare's answer had no token value"));
  // Must come before token_id is moved into the store further down, which leaves its text
  // unspecified.
  api.unsaid.add(*token_id);
  api.unsaid.add(value.view());

  MadeStore store;
  store.provider = "r2";
  store.endpoint = "https://" + *account + "." + client.hosts.r2_storage_domain;
  store.bucket = std::string(bucket);
  store.access_key_id = Secret::adopt(std::move(*token_id));
  // The S3 secret is the hash of the token's value, not the value itself, so the value can be
  // cleared once this and its registration as unsaid are done.
  store.secret_key = Secret::adopt(sha256_hex(value.view()));
  api.unsaid.add(store.secret_key.view());
  value.clear();
  report.log("storage: set up: a key for that bucket alone was made");

  // Has to be the last request: the pasted token authorises every call made through `api`,
  // including its own deletion. A failure is recorded in the store and does not undo the success.
  store.deleted = delete_pasted_token(api);
  report.log(store.deleted.kind == DeleteOutcome::Kind::Deleted
                 ? std::string("storage: set up: the pasted token was deleted")
                 : "storage: set up: the pasted token was not deleted: " + store.deleted.text);
  return store;
}

}  // namespace

Bootstrap bootstrap_r2(const ProviderClient& client, std::string_view token, std::string_view bucket,
                       const SetupCallbacks& report) {
  // Trimmed before construction, so the header and the redaction list hold the same bytes.
  Cloudflare api(client, trim(token));
  auto made = talk_r2(client, api, bucket, report);
  // Covers refusals built in this conversation, such as the list of account names, which converse
  // never redacted.
  if (!made) made.error().text = api.unsaid.scrub(made.error().text);
  return made;
}

}  // namespace tovlane
