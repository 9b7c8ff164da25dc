/*
 * Sends one request to a provider and shapes what comes back. A ProviderRequest, such as one built
 * by post_json, goes into provider_call, which checks the header value, hands the request to
 * http::perform and returns status and body for any HTTP answer; judging the status is left to the
 * caller. A refusal's text comes from api_error_text, which redacts, tidies and shortens what the
 * provider said. The identifier readers accept only a narrow shape and answer none for the rest.
 * Nothing here keeps state between calls.
 */
#include "storage/providers/http.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/logs.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"

namespace tovlane {
namespace {

constexpr std::size_t MAX_ERROR_CHARS = 160;
constexpr std::size_t MAX_IDENTIFIER_BYTES = 64;

// Bytes an HTTP header value cannot hold: controls other than the tab.
bool fits_one_header(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// "Name: value" built in a buffer of its final size (the value may be a secret).
Secret header_line(std::string_view name, std::string_view value) {
  // A string that grew while being filled could leave copies of the secret in freed memory that
  // nobody wipes; the 2 is for the colon and the blank.
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  return Secret::adopt(std::move(line));
}

// The byte length of the first `chars` characters of UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  // Continuation bytes are skipped, so the cut falls between characters: for "aéb" and 2
  // characters the answer is 3, as é takes two bytes. A text with fewer characters gives its whole
  // length.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string answered(std::string_view provider, std::uint16_t status) {
  return std::string(provider) + " answered " + std::to_string(status);
}

}  // namespace

std::expected<ProviderClient, std::string> ProviderClient::build(ProviderHosts hosts,
                                                                 std::chrono::milliseconds timeout) {
  if (!hosts.ca_file.empty() && ::access(hosts.ca_file.c_str(), R_OK) != 0) {
    return std::unexpected("the certificate file " + hosts.ca_file + " cannot be read");
  }
  ProviderClient client;
  client.hosts = std::move(hosts);
  client.timeout = timeout;
  return client;
}

std::expected<ProviderReply, std::string> provider_call(const ProviderClient& client, ProviderRequest request) {
  // A line break in the value would end the header early and start another, so the check stands
  // before the request is built.
  if (!fits_one_header(request.authorization.view())) {
    return std::unexpected(std::string("the pasted value is not one header"));
  }
  http::Request r;
  r.method = request.method;
  r.url = std::move(request.url);
  r.headers.push_back(header_line("Authorization", request.authorization.view()));
  request.authorization.clear();
  if (request.body) {
    r.headers.emplace_back("Content-Type: application/json");
    r.body = Secret::adopt(std::move(*request.body));
  } else {
    // libcurl would otherwise name a form type for a bodiless DELETE.
    r.headers.emplace_back("Content-Type:");
  }
  // A bare "Expect:" stops libcurl from asking for a 100-continue answer and waiting for it before
  // the body goes out.
  r.headers.emplace_back("Expect:");
  r.connect_timeout = std::min(client.timeout, r.connect_timeout);
  r.total_timeout = client.timeout;
  r.max_reply_bytes = client.max_reply_bytes;
  // A 3xx answer comes back as it is, so the Authorization value goes nowhere but to the host in
  // the request's url.
  r.follow_redirects = false;
  r.ca_file = client.hosts.ca_file;
  r.stop = client.stop;

  auto reply = http::perform(r);
  if (!reply) return std::unexpected(std::move(reply.error()));
  ProviderReply out;
  // Clamped before narrowing, since a bare cast would turn 65536 into 0.
  out.status = static_cast<std::uint16_t>(std::clamp(reply->status, 0L, 65535L));
  if (is_valid_utf8(reply->body.view())) {
    out.body = std::move(reply->body);
  } else {
    out.body = Secret::adopt(decode_lossy(reply->body.view()));
  }
  return out;
}

ProviderRequest post_json(std::string url, Secret authorization, const nlohmann::ordered_json& value) {
  ProviderRequest r;
  r.url = std::move(url);
  r.authorization = std::move(authorization);
  r.method = "POST";
  // dump throws on a string that is not valid UTF-8, so the caller must pass valid text.
  r.body = value.dump();
  return r;
}

std::string cloudflare_url(const ProviderHosts& hosts, std::string_view path) {
  return "https://" + hosts.cloudflare_api + "/client/v4" + std::string(path);
}

std::string api_error_text(std::string_view provider, std::uint16_t status, const nlohmann::json* parsed,
                           std::string_view body, std::span<const Secret> unsaid) {
  const auto said = [&](std::string_view text) { return tidy_error_text(redact_values(text, unsaid)); };
  if (parsed == nullptr) {
    if (is_2xx(status)) return answered(provider, status) + " with an answer that is not JSON";
    if (!is_blank(body)) return said(body);
    return answered(provider, status);
  }
  if (parsed->is_object()) {
    // Errors without a text message are skipped; when none is left, the single "message" below is
    // tried. "bad key" and "no access" become "bad key; no access".
    if (auto errors = parsed->find("errors"); errors != parsed->end() && errors->is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& e : *errors) {
        if (!e.is_object()) continue;
        auto m = e.find("message");
        if (m == e.end() || !m->is_string()) continue;
        if (any) joined += "; ";
        joined += m->get_ref<const std::string&>();
        any = true;
      }
      if (any) return said(joined);
    }
    if (auto m = parsed->find("message"); m != parsed->end() && m->is_string()) {
      const auto& text = m->get_ref<const std::string&>();
      if (!is_blank(text)) return said(text);
    }
  }
  return answered(provider, status);
}

std::string tidy_error_text(std::string_view text) {
  std::string out;
  for (const auto word : split_words(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  // Counted in characters, not bytes: 160 stay as they are, 161 are cut, and the ellipsis comes on
  // top of the limit.
  if (char_count(out) > MAX_ERROR_CHARS) {
    out.resize(prefix_bytes(out, MAX_ERROR_CHARS));
    // A token cut here would be too short for the log's redaction to know
    // it, and its start would be shown and logged as it is.
    out.resize(kept_before_cut(out, {}));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\u2026";
  }
  return out;
}

std::optional<std::string> api_identifier(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto text = trim(value.get_ref<const std::string&>());
  if (text.empty() || text.size() > MAX_IDENTIFIER_BYTES) return std::nullopt;
  // Explicit ranges keep the test free of the locale. " ab12 " gives "ab12", while "ab-12" gives
  // none.
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!plain) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> member_id(const nlohmann::json* object) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto id = object->find("id");
  if (id == object->end()) return std::nullopt;
  return api_identifier(*id);
}

// Elements without a text name are left out, so positions here need not match those in the list.
std::vector<std::string> account_names(const nlohmann::json& elements) {
  std::vector<std::string> names;
  if (!elements.is_array()) return names;
  for (const auto& e : elements) {
    if (!e.is_object()) continue;
    if (auto name = e.find("name"); name != e.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

bool is_https_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  return text.size() > scheme.size() && text.starts_with(scheme);
}

// The hex buffer has one byte more than its 64 digits for the zero that sodium_bin2hex writes at
// the end, and out is built without it. Both work buffers are wiped; the returned string is the
// caller's to look after.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  sodium_memzero(digest.data(), digest.size());
  std::string out(hex.data(), crypto_hash_sha256_BYTES * 2);
  sodium_memzero(hex.data(), hex.size());
  return out;
}

}  // namespace tovlane
