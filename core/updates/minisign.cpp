/*
 * Reads minisign keys and signatures from text and checks a file against them while it streams, so
 * the file need not be held in memory. The parsed signature says which of two hashes applies, and
 * that choice steers every later step. A Verifier is obtained through begin, which settles the key
 * id and the trusted comment before any file byte is hashed. The file's bytes then go through
 * update in order, and finish, called once, gives the verdict on the file itself.
 */
#include "updates/minisign.hpp"

#include <cstring>
#include <vector>

namespace tovlane::minisign {
namespace {

// The space at the end is part of the prefix: a line starting "trusted comment:x" does not match.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::string_view BAD_SIGNATURE = "the update's signature could not be read";
constexpr std::string_view BAD_KEY = "the update key of this build could not be read";

// Splits at "\n", dropping one "\r" before it; a final "\n" ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // "a\r\n\nb\n" gives "a", "" and "b", and empty text gives no lines. The views point into the
  // text, which must outlive them.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Base64 (RFC 4648, with padding) decoding to exactly `want` bytes.
bool decode_exact(std::string_view text, std::uint8_t* out, std::size_t want) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::size_t len = 0;
  std::vector<std::uint8_t> buf(text.size());
  // With no characters to ignore and no end pointer, one stray character anywhere makes the
  // decoding fail. The buffer is as long as the text, which is enough because base64 always
  // shrinks when decoded.
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Compared before the copy, so the caller's array is neither overrun nor partly filled.
  if (len != want) return false;
  std::memcpy(out, buf.data(), want);
  return true;
}

std::expected<void, std::string> check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 signature bytes followed directly by the comment's text
  // without its prefix: a 20-byte comment makes an 84-byte message.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the update's trusted comment does not match its signature"));
  }
  return {};
}

std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
  // A matching id proves nothing by itself; this gives a clearer error than a failed signature
  // would.
  if (key.key_id != sig.key_id) return std::unexpected(std::string("the update was signed with another key"));
  return {};
}

std::expected<void, std::string> check(const PublicKey& key, const Signature& sig, const unsigned char* message,
                                       std::size_t size) {
  [[maybe_unused]] const int ready = sodium_init();  // idempotent
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0) {
    return std::unexpected(std::string("the update's signature does not match the download"));
  }
  return {};
}

// Ed25519's check, [S]B = R + [h]A, with h the SHA-512 of R, A and the file
// (taken while it streamed), reduced. libsodium verifies only a message held
// whole, so the check is made from its group operations, as strictly as its
// own: S below the group order, R and A valid points of the prime-order
// group, not of small order, and the sides compared as encodings.
bool legacy_equation_holds(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash) {
  const unsigned char* r = sig.signature.data();
  const unsigned char* s = sig.signature.data() + 32;
  // The reduction takes 64 little-endian bytes, so S is widened with zeros, which keeps its value.
  // An S equal to the group order plus 5 reduces to 5, differs from what was given and is refused;
  // otherwise one signature could be written in several ways.
  std::array<unsigned char, 64> wide{};
  std::memcpy(wide.data(), s, 32);
  std::array<unsigned char, 32> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;  // S not canonical
  if (!crypto_core_ed25519_is_valid_point(key.key.data()) || !crypto_core_ed25519_is_valid_point(r)) return false;
  std::array<unsigned char, 32> h{};
  crypto_core_ed25519_scalar_reduce(h.data(), hash.data());
  std::array<unsigned char, 32> sb{}, ha{}, right{};
  // The variants without clamping are needed: clamping changes bits of the scalar, and the two
  // sides would no longer match for a genuine signature.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), key.key.data()) != 0) return false;
  if (crypto_core_ed25519_add(right.data(), r, ha.data()) != 0) return false;
  return sodium_memcmp(sb.data(), right.data(), 32) == 0;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is optional, so a bare base64 line is accepted as well.
  if (!lines.empty() && lines.front().starts_with(UNTRUSTED)) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 1) return std::unexpected(std::string(BAD_KEY));
  // 2 bytes of algorithm, 8 of key id and 32 of key.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines.front(), raw.data(), raw.size()) || raw[0] != 'E' || raw[1] != 'd') {
    return std::unexpected(std::string(BAD_KEY));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
  // The text is base64 around a whole key file, whose key line is base64 again, hence two
  // decodings. Spaces and line breaks are skipped in this outer layer only.
  std::vector<std::uint8_t> doc(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(doc.data(), doc.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string(BAD_KEY));
  }
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(doc.data()), len));
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) {
    return std::unexpected(std::string(BAD_SIGNATURE));
  }
  // 2 bytes of algorithm, 8 of key id and 64 of signature. "ED" means the signature is over a hash
  // of the file, "Ed" over the file itself.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size()) || raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) {
    return std::unexpected(std::string(BAD_SIGNATURE));
  }
  Signature sig;
  sig.prehashed = raw[1] == 'D';
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // Kept without its prefix, because check_global signs over exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return std::unexpected(std::string(BAD_SIGNATURE));
  }
  return sig;
}

Verifier::Verifier(const PublicKey& key, const Signature& sig) : key_(key), sig_(sig) {
  [[maybe_unused]] const int ready = sodium_init();  // idempotent
  if (sig_.prehashed) {
    // BLAKE2b mixes the output length into its state, so the 64 bytes set here must match the
    // digest size in finish.
    crypto_generichash_init(&digest_, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    // Ed25519 signs SHA-512(R || A || file): R is the signature's first half, A the key.
    crypto_hash_sha512_init(&hash_);
    // Both must be hashed before the first update, since the order of the bytes decides the hash.
    crypto_hash_sha512_update(&hash_, sig_.signature.data(), 32);
    crypto_hash_sha512_update(&hash_, key_.key.data(), key_.key.size());
  }
}

std::expected<Verifier, std::string> Verifier::begin(const PublicKey& key, const Signature& sig) {
  if (auto id = check_key_id(key, sig); !id) return std::unexpected(id.error());
  [[maybe_unused]] const int ready = sodium_init();  // idempotent
  if (auto global = check_global(key, sig); !global) return std::unexpected(global.error());
  return Verifier(key, sig);
}

void Verifier::update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (sig_.prehashed) {
    // How the file is cut into pieces does not matter, only the order of its bytes.
    crypto_generichash_update(&digest_, data, bytes.size());
  } else {
    crypto_hash_sha512_update(&hash_, data, bytes.size());
  }
}

std::expected<void, std::string> Verifier::finish() {
  if (sig_.prehashed) {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash_final(&digest_, digest.data(), digest.size());
    // Here the signed message is the 64-byte digest, so libsodium's ordinary check can be used.
    return check(key_, sig_, digest.data(), digest.size());
  }
  std::array<std::uint8_t, 64> hash{};
  crypto_hash_sha512_final(&hash_, hash.data());
  if (!legacy_equation_holds(key_, sig_, hash)) {
    return std::unexpected(std::string("the update's signature does not match the download"));
  }
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view file) {
  auto verifier = Verifier::begin(key, sig);
  if (!verifier) return std::unexpected(verifier.error());
  verifier->update(file);
  return verifier->finish();
}

}  // namespace tovlane::minisign
