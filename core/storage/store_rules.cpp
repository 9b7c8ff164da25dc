/*
 * Judges provider words, endpoints and bucket names, and works out the region to send for a
 * bucket. Everything here is plain text work with no network or disk. Refusals are returned as
 * text for the user, and no value means nothing was found to refuse. The rules lean on the order
 * of PROVIDER_WORDS: the four cloud providers come first and "local" last. check_store_shape
 * judges only what was typed, whereas Storage::complete asks whether the needed fields are filled
 * in at all.
 */
#include "storage/store_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tovlane {

namespace {

constexpr std::string_view REFUSED_PLAIN_HTTP =
    "A plain-http bucket cannot serve a Pass name: the player would be blocked as mixed content. "
    "Use the bucket's https address.";

constexpr std::string_view B2_FALLBACK_REGION = "us-west-004";
constexpr std::string_view S3_FALLBACK_REGION = "us-east-1";

// `count` limits the search to the first words of the table and must not exceed its size. The
// answer for no match is 5 whatever the count, so with a count of 4 "local" gives 5, not 4.
int word_index(std::string_view word, std::size_t count) {
  const std::string_view trimmed = trim(word);
  for (std::size_t i = 0; i < count; ++i) {
    if (trimmed == PROVIDER_WORDS[i]) return static_cast<int>(i);
  }
  return 5;
}

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The label before the first "." (the whole text when it has none).
std::string_view first_label(std::string_view text) { return text.substr(0, text.find('.')); }

// "eu-central-003" from a Backblaze endpoint whose host starts "s3.eu-central-003.".
std::string b2_region(std::string_view endpoint) {
  const auto slash = endpoint.rfind('/');
  std::string_view piece = slash == std::string_view::npos ? endpoint : endpoint.substr(slash + 1);
  // A bare "s3" also has "s3" as its first label, but is too short for the three characters
  // removed next; remove_prefix past the end is undefined.
  if (first_label(piece) != "s3" || piece.size() == 2) return std::string(B2_FALLBACK_REGION);
  piece.remove_prefix(3);  // "s3."
  const std::string_view label = first_label(piece);
  const bool fits = !label.empty() && std::ranges::all_of(label, [](char c) {
    return ascii_lower(c) || ascii_upper(c) || ascii_digit(c) || c == '-';
  });
  return std::string(fits ? label : B2_FALLBACK_REGION);
}

// The region in an Amazon S3 host: "bucket.s3.eu-west-1.amazonaws.com" or
// "s3-us-west-2.amazonaws.com"; the general endpoint means us-east-1.
std::string s3_region(std::string_view endpoint) {
  std::string_view host;
  std::size_t start = 0;
  while (start <= endpoint.size()) {
    auto end = endpoint.find('/', start);
    if (end == std::string_view::npos) end = endpoint.size();
    if (end > start) host = endpoint.substr(start, end - start);
    start = end + 1;
  }
  // A port has to go first, or the host would not end with the service domain.
  host = host.substr(0, host.find(':'));
  if (host.size() <= 13 || !host.ends_with(S3_SERVICE_DOMAIN))
    return std::string(S3_FALLBACK_REGION);

  std::vector<std::string_view> labels;
  for (std::size_t pos = 0;;) {
    const auto dot = host.find('.', pos);
    labels.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Labels before this one belong to the bucket: in "bucket.s3.eu-west-1.amazonaws.com" the search
  // passes "bucket" and stops at "s3", and the region is the next label. In
  // "s3-us-west-2.amazonaws.com" the region is the rest of the same label.
  const auto it = std::ranges::find_if(labels, [](std::string_view l) { return l == "s3" || l.starts_with("s3-"); });
  if (it == labels.end()) return std::string(S3_FALLBACK_REGION);
  std::string_view candidate;
  if (*it == "s3") {
    if (it + 1 == labels.end()) return std::string(S3_FALLBACK_REGION);
    candidate = *(it + 1);
  } else {
    candidate = it->substr(3);
  }
  // In "s3.amazonaws.com" the label after "s3" is "amazonaws", which would pass the character test
  // below; comparing it with the service's own label sends this host to the fallback region.
  const std::string_view service_label = first_label(S3_SERVICE_DOMAIN.substr(1));
  const bool fits = !candidate.empty() && candidate != service_label &&
                    std::ranges::all_of(candidate, [](char c) { return ascii_lower(c) || ascii_digit(c) || c == '-'; });
  return std::string(fits ? candidate : S3_FALLBACK_REGION);
}

}  // namespace

int provider_index(std::string_view word) { return word_index(word, std::size(PROVIDER_WORDS)); }

int cloud_provider_index(std::string_view word) { return word_index(word, 4); }

std::optional<std::string> check_pass_endpoint(const Storage& storage) {
  if (storage.provider == "local") return std::nullopt;
  const std::string_view endpoint = trim(storage.endpoint);
  if (endpoint.size() < 7) return std::nullopt;
  constexpr std::string_view scheme = "http://";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = endpoint[i];
    if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  return std::string(REFUSED_PLAIN_HTTP);
}

namespace {

bool bucket_char(char c, bool upper, std::string_view others) {
  return ascii_lower(c) || ascii_digit(c) || (upper && ascii_upper(c)) || others.find(c) != std::string_view::npos;
}

bool alnum(char c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); }

// Four dot-separated numbers: a bucket named as an address.
bool looks_like_ip(std::string_view name) {
  int parts = 0;
  for (std::size_t at = 0; at <= name.size(); ++parts) {
    auto dot = name.find('.', at);
    if (dot == std::string_view::npos) dot = name.size();
    const auto piece = name.substr(at, dot - at);
    if (piece.empty() || !std::ranges::all_of(piece, ascii_digit)) return false;
    at = dot + 1;
  }
  return parts == 4;
}

// No value means the name fits. The caller passes a trimmed, non-empty name.
std::optional<std::string> check_bucket_name(std::string_view provider, std::string_view name) {
  const auto all = [&](bool upper, std::string_view others) {
    return std::ranges::all_of(name, [&](char c) { return bucket_char(c, upper, others); });
  };
  // The emptiness test must come first, since front() and back() are undefined on an empty view.
  const bool ends_fit = !name.empty() && alnum(name.front()) && alnum(name.back());
  if (provider == "r2") {
    if (name.size() >= 3 && name.size() <= 63 && all(false, "-") && ends_fit) return std::nullopt;
    return "that is not a bucket name at Cloudflare R2: 3 to 63 lower-case letters, digits or -, "
           "beginning and ending with a letter or digit";
  }
  if (provider == "b2") {
    // Backblaze makes new buckets of six characters or more; the S3 floor of
    // three is kept so no older bucket's name is refused here.
    const bool b2_prefix = name.size() >= 3 && (name[0] == 'b' || name[0] == 'B') && name[1] == '2' && name[2] == '-';
    // Unlike the R2 and S3 rules, this one allows upper case and does not test the first and last
    // character.
    if (name.size() >= 3 && name.size() <= 63 && all(true, "-") && !b2_prefix) return std::nullopt;
    return "that is not a bucket name at Backblaze B2: 3 to 63 letters, digits or -, not beginning b2-";
  }
  if (provider == "s3") {
    if (name.size() >= 3 && name.size() <= 63 && all(false, ".-") && ends_fit &&
        name.find("..") == std::string_view::npos && !looks_like_ip(name)) {
      return std::nullopt;
    }
    return "that is not a bucket name at Amazon S3: 3 to 63 lower-case letters, digits, . or -, "
           "beginning and ending with a letter or digit";
  }
  // Any other S3-compatible service keeps its own rules; a name still goes
  // into a host or a path whole.
  if (name.size() <= 255 && all(true, ".-_")) return std::nullopt;
  return "that is not a bucket name: letters, digits, ., - or _, at most 255";
}

}  // namespace

std::optional<std::string> check_store_shape(const Storage& storage) {
  if (storage.provider == "local") return std::nullopt;
  // Comes before the https test, which would refuse the same endpoint with a more general text.
  if (auto plain = check_pass_endpoint(storage)) return plain;
  const std::string_view endpoint = trim(storage.endpoint);
  if (!endpoint.empty()) {
    constexpr std::string_view scheme = "https://";
    bool https = endpoint.size() > scheme.size();
    for (std::size_t i = 0; https && i < scheme.size(); ++i) {
      char c = endpoint[i];
      if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
      https = c == scheme[i];
    }
    const std::string_view rest = https ? endpoint.substr(scheme.size()) : std::string_view{};
    // The first character after the scheme must belong to a host, not to a path or port. The cast
    // to unsigned char keeps bytes above 127 from comparing as negative and being taken for blanks
    // or control characters.
    const bool host = !rest.empty() && rest.front() != '/' && rest.front() != ':' &&
                      std::ranges::none_of(rest, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    if (!host) return std::string("that is not an https address: the endpoint begins https:// and names the host");
  }
  const std::string_view bucket = trim(storage.bucket);
  if (!bucket.empty()) return check_bucket_name(storage.provider, bucket);
  return std::nullopt;
}

bool Storage::complete() const {
  if (provider == "local") return !is_blank(dir);
  const auto cloud = std::span(PROVIDER_WORDS).first(4);
  // An exact comparison: the provider has to be stored as its bare id, and an unknown word is
  // never complete.
  if (std::ranges::find(cloud, std::string_view(provider)) == cloud.end()) return false;
  return !is_blank(endpoint) && !is_blank(bucket);
}

std::string Storage::region_to_send() const {
  // A region the user typed wins over anything worked out from the endpoint.
  if (const auto trimmed = trim(region); !trimmed.empty()) return std::string(trimmed);
  if (provider == "r2") return "auto";
  if (provider == "b2") return b2_region(endpoint);
  if (provider == "s3") return s3_region(endpoint);
  return std::string(S3_FALLBACK_REGION);
}

bool Config::ready_to_run(bool pass_wanted) const {
  if (!storage.complete()) return false;
  return !pass_wanted || !is_blank(name);
}

// Keeps drop_folder_owner pointing at an existing account, and answers whether it changed. With
// accounts "home" and "work", an owner "gone" becomes "home" and the answer is true; "work" stays.
bool Config::settle_drop_folder_owner(const std::vector<std::string>& accounts) {
  std::string candidate;
  if (drop_watch && !accounts.empty()) {
    const std::string_view owner = trim(drop_folder_owner);
    if (std::ranges::find(accounts, owner) != accounts.end()) return false;
    candidate = accounts.front();
  }
  // `candidate` is still empty when watching is off or there are no accounts, so an owner left
  // from before is cleared, and one already empty counts as no change.
  if (candidate == drop_folder_owner) return false;
  drop_folder_owner = std::move(candidate);
  return true;
}

}  // namespace tovlane
