// Minisign signatures checked with libsodium: the public-key document, the
// four-line signature file, and the verification of both forms (the
// prehashed "ED", a signature over the BLAKE2b-512 digest of the file, and
// the legacy "Ed", over the file itself), with the key id compared with the
// trusted key's and the global signature over the trusted comment checked.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovlane::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The public-key document (an "untrusted comment: " line, then the key
// line), or the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The same document given as Base64 text (how a build carries its key).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// A signature file: "untrusted comment: ...", the signature line,
// "trusted comment: ...", the global signature line ("\n" or "\r\n" lines).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// A signature checked while its file streams past, in either form, in the
// same small memory whatever the file's size: the key id and the global
// signature over the trusted comment are checked before the first byte (they
// need nothing of the file), the file is hashed piece by piece (BLAKE2b-512
// for the prehashed form; for the legacy form the SHA-512 that Ed25519 takes
// over the signature's R, the key and the file), and its signature at the end.
class Verifier {
 public:
  // Fails when the signature names another key than `key`, or when its
  // trusted comment is not the one the key holder signed.
  static std::expected<Verifier, std::string> begin(const PublicKey& key, const Signature& sig);
  void update(std::string_view bytes);
  // The verdict over everything given to update; call once.
  std::expected<void, std::string> finish();

 private:
  Verifier(const PublicKey& key, const Signature& sig);
  PublicKey key_;
  Signature sig_;
  crypto_generichash_state digest_;  // the prehashed form
  crypto_hash_sha512_state hash_;    // the legacy form
};

// Checks a signature of the whole file (either form).
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view file);

}  // namespace tovlane::minisign
