// The readers of Cloudflare's and Backblaze's answers, and one request with
// its accepted answer.
#include <string>
#include <utility>

#include "app/logs.hpp"
#include "storage/providers/bootstrap.hpp"

namespace tovlane {
namespace {

// 8 << 20 is 8,388,608 bytes, or 8 MiB.
constexpr JsonLimits ANSWER_LIMITS{.max_bytes = std::size_t{8} << 20, .max_depth = 64};

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// The body parsed (strictly: one value, no key given twice), then wiped; or
// the refusal's sentence.
std::expected<WipedJson, std::string> parse_body(ProviderReply& reply, std::string_view provider,
                                                std::span<const Secret> unsaid) {
  auto parsed = read_strict_json(reply.body.view(), ANSWER_LIMITS);
  if (!parsed) {
    // The sentence is built from the raw body, so it has to be made before the body is cleared.
    std::string text = api_error_text(provider, reply.status, nullptr, reply.body.view(), unsaid);
    reply.body.clear();
    return std::unexpected(std::move(text));
  }
  reply.body.clear();
  return WipedJson(std::move(*parsed));
}

}  // namespace

std::expected<WipedJson, std::string> cloudflare_answer(ProviderReply& reply, std::span<const Secret> unsaid) {
  auto answer = parse_body(reply, "Cloudflare", unsaid);
  if (!answer) return answer;
  nlohmann::json& a = answer->get();
  // The type is tested before get<bool>, which throws on anything but a boolean; a "success"
  // holding the string "true" counts as failure.
  const bool success = a.is_object() && a.contains("success") && a["success"].is_boolean() && a["success"].get<bool>();
  // Both signs must agree: status 200 with success false is refused, and so is a 500 with success
  // true.
  if (!is_2xx(reply.status) || !success) {
    return std::unexpected(api_error_text("Cloudflare", reply.status, &a, "", unsaid));
  }
  // An accepted answer without a "result" yields a JSON null, not an error, so callers must expect
  // one.
  nlohmann::json result = nullptr;
  if (auto it = a.find("result"); it != a.end()) result = std::move(*it);
  return WipedJson(std::move(result));
}

std::expected<WipedJson, std::string> backblaze_answer(ProviderReply& reply, std::span<const Secret> unsaid) {
  auto answer = parse_body(reply, "Backblaze", unsaid);
  if (!answer) return answer;
  // Only the status decides here; the whole parsed body is handed on, with no envelope to unwrap.
  if (!is_2xx(reply.status)) {
    return std::unexpected(api_error_text("Backblaze", reply.status, &**answer, "", unsaid));
  }
  return answer;
}

std::string Unsaid::scrub(std::string_view text) const { return redact_values(text, values_); }

std::expected<WipedJson, SetupError> converse(const ProviderClient& client, ProviderRequest request,
                                             AnswerReader read, const Unsaid& unsaid) {
  auto reply = provider_call(client, std::move(request));
  // No reader has seen this text, so it is scrubbed here; the readers receive the same values and
  // use them when wording their own errors.
  if (!reply) return std::unexpected(SetupError{SetupError::Kind::Unanswered, unsaid.scrub(reply.error())});
  auto answer = read(*reply, unsaid.values());
  // Refused covers any reply that arrived but wasn't accepted, including a 200 whose body doesn't
  // parse.
  if (!answer) return std::unexpected(SetupError{SetupError::Kind::Refused, std::move(answer.error())});
  return std::move(*answer);
}

}  // namespace tovlane
