// Minisign verification over a fixed test key (tests/fixtures/minisign, made
// with the minisign command; its secret half was never kept).
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "updates/minisign.hpp"

using namespace tovlane;

namespace {

// A fixture that cannot be opened reads as an empty string, so it shows up as a parse failure in
// the test that uses it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOVLANE_FIXTURES) + "/minisign/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(std::string_view bytes) {
  // The length libsodium gives includes a terminating zero. The buffer must have room for it, and
  // pop_back takes it off again.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string crlf(std::string text) {
  // Each insertion moves the newline one place on, so the search goes on two places later. A step
  // of one would find the same newline again and never end.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return text;
}

// Lines count from zero, and the newline after the replaced line stays. The text must have that
// many lines: a search that finds nothing gives npos, and adding one wraps around to the start.
std::string replace_line(std::string text, int index, const std::string& line) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
  return text.replace(begin, text.find('\n', begin) - begin, line);
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryMismatch) {
  const auto key = minisign::parse_public_key(fixture("test.pub"));
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string message = fixture("message.bin");
  const std::string prehashed = fixture("prehashed.minisig");
  const std::string legacy = fixture("legacy.minisig");
  struct Case {
    std::string what;
    std::string signature;
    std::string message;
    std::string error;  // empty: verified
  };
  // Each refusal has its own message. The altered comment still has a valid signature over the
  // file; it is the second signature, which covers the comment, that no longer matches. The
  // truncated case searches back from before the final newline and so drops the last line, the one
  // with that second signature. Input that does not parse gives one message, whether it is empty,
  // cut short or not base64.
  const Case cases[] = {
      {"prehashed", prehashed, message, ""},
      {"legacy", legacy, message, ""},
      {"CRLF lines", crlf(prehashed), message, ""},
      {"another key", fixture("other.minisig"), message, "the update was signed with another key"},
      {"altered file", prehashed, message + "!", "the update's signature does not match the download"},
      {"altered file, legacy", legacy, message.substr(1), "the update's signature does not match the download"},
      {"altered trusted comment", replace_line(prehashed, 2, "trusted comment: timestamp:2 file:message.bin"), message,
       "the update's trusted comment does not match its signature"},
      {"truncated", prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)), message,
       "the update's signature could not be read"},
      {"not base64", replace_line(prehashed, 1, "RUR3KzyT!!!"), message, "the update's signature could not be read"},
      {"no trusted comment line", replace_line(prehashed, 2, "comment: timestamp:1"), message,
       "the update's signature could not be read"},
      {"empty", "", message, "the update's signature could not be read"},
  };
  for (const auto& c : cases) {
    const auto sig = minisign::parse_signature(c.signature);
    // A parse error and a failed check end up in the same verdict, so each case compares one
    // message wherever it was refused.
    const auto verdict = sig ? minisign::verify(*key, *sig, c.message) : std::unexpected(sig.error());
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.has_value()) << c.what << ": " << verdict.error();
    } else {
      // Must be ASSERT, since the next line reads error(), which only a failed verdict has.
      ASSERT_FALSE(verdict.has_value()) << c.what;
      EXPECT_EQ(verdict.error(), c.error) << c.what;
    }
  }
}

TEST(Minisign, AFileTakenInPiecesVerifiesEitherForm) {
  const auto key = minisign::parse_public_key(fixture("test.pub"));
  ASSERT_TRUE(key.has_value());
  const std::string message = fixture("message.bin");
  for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
    const auto sig = minisign::parse_signature(fixture(name));
    ASSERT_TRUE(sig.has_value()) << name;
    // Cuts at 0 and at the full size make the first or the second piece empty, and an empty piece
    // must not change the result.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, message.size()}) {
      // A verifier takes one stream from begin to finish, so each cut starts a new one.
      auto verifier = minisign::Verifier::begin(*key, *sig);
      ASSERT_TRUE(verifier.has_value()) << name;
      verifier->update(message.substr(0, cut));
      verifier->update(message.substr(cut));
      EXPECT_TRUE(verifier->finish().has_value()) << name << " cut at " << cut;
    }
    // One byte changed in the middle of the stream.
    auto verifier = minisign::Verifier::begin(*key, *sig);
    std::string altered = message;
    // Flips the lowest bit of the middle byte. The length stays the same, so only the content can
    // give the change away.
    altered[altered.size() / 2] ^= 1;
    verifier->update(altered);
    const auto altered_verdict = verifier->finish();
    ASSERT_FALSE(altered_verdict.has_value()) << name;
    EXPECT_EQ(altered_verdict.error(), "the update's signature does not match the download") << name;
    // Another key is refused before a byte is taken.
    auto other = minisign::parse_signature(fixture("other.minisig"));
    ASSERT_TRUE(other.has_value());
    const auto refused = minisign::Verifier::begin(*key, *other);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), "the update was signed with another key");
  }
}

// The legacy form's check is made from libsodium's group operations: it must
// agree with libsodium's own verification of the whole message, for good
// signatures and for every kind of forgery.
TEST(Minisign, TheLegacyCheckAgreesWithLibsodium) {
  // sodium_init returns 1 when the library was already set up and -1 on failure, so both 0 and 1
  // are fine.
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  minisign::PublicKey key;
  std::copy(pk.begin(), pk.end(), key.key.begin());
  // The key's secret scalar a, as Ed25519 derives it from the seed, reduced.
  std::array<unsigned char, 32> a{};
  {
    std::array<unsigned char, 64> h{};
    // The first 32 bytes of libsodium's secret key are the seed.
    crypto_hash_sha512(h.data(), sk.data(), 32);
    // Ed25519's clamping: the low three bits are cleared, the top bit is cleared and the one below
    // it set.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // Only the lower half of the hash is the scalar. The reduction reads 64 bytes, so the upper
    // half must be zero or it would change the result.
    std::fill(h.begin() + 32, h.end(), 0);
    crypto_core_ed25519_scalar_reduce(a.data(), h.data());
  }
  // The group order L, little-endian: S + L is the same S in a non-canonical form.
  const std::array<unsigned char, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Signs the given bytes and the comment with the real key, so the second signature holds for
  // every variant. verify can then refuse a variant only for the signature over the message, which
  // is what the test compares.
  const auto legacy_sig = [&](const std::array<std::uint8_t, 64>& raw) {
    minisign::Signature sig;
    sig.prehashed = false;
    sig.signature = raw;
    sig.trusted_comment = "c";
    std::string global_input(reinterpret_cast<const char*>(raw.data()), raw.size());
    global_input += sig.trusted_comment;
    crypto_sign_detached(sig.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk.data());
    return sig;
  };
  // The messages are 0, 37, 74 and so on up to 1443 bytes long, so the empty message and lengths
  // on both sides of SHA-512's 128-byte blocks are covered.
  for (int round = 0; round < 40; ++round) {
    std::string message(static_cast<std::size_t>(round * 37), '\0');
    randombytes_buf(message.data(), message.size());
    std::array<std::uint8_t, 64> good{};
    crypto_sign_detached(good.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    struct Variant {
      std::string what;
      std::array<std::uint8_t, 64> raw;
      std::string message;
    };
    std::vector<Variant> variants = {{"good", good, message}};
    auto flipped = good;
    // Round 0 flips bit 0 of byte 0, and round 39 bit 7 of byte 39. The flips so reach all of R,
    // the first 32 bytes, and the first 8 bytes of S.
    flipped[static_cast<std::size_t>(round) % 64] ^= static_cast<std::uint8_t>(1u << (round % 8));
    variants.push_back({"a bit of the signature", flipped, message});
    variants.push_back({"another message", good, message + "x"});
    auto malleable = good;  // S + L
    unsigned carry = 0;
    // Adds two little-endian numbers byte by byte. S is below L and L is just above 2^252, so the
    // sum fits in 32 bytes and no carry is left at the end.
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = malleable[32 + i] + order[i] + carry;
      malleable[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    variants.push_back({"S plus the order", malleable, message});
    auto zero_r = good;
    std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
    // A point is encoded by its y coordinate, little-endian; y = 1 is the neutral element. S is
    // still the one from the good signature, so the equation fails here as well.
    zero_r[0] = 1;  // the neutral element
    variants.push_back({"R of small order", zero_r, message});
    // Made by the key holder: R the neutral element and S = h·a, with h the
    // hash of R, the key and the message, so [S]B = R + [h]A holds; only R's
    // small order refuses it.
    auto forged = zero_r;
    {
      std::array<unsigned char, 64> h{};
      crypto_hash_sha512_state state;
      crypto_hash_sha512_init(&state);
      // R, the key and then the message is the order Ed25519 hashes them in; any other order gives
      // another h and the equation would not hold.
      crypto_hash_sha512_update(&state, forged.data(), 32);
      crypto_hash_sha512_update(&state, pk.data(), pk.size());
      crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
      crypto_hash_sha512_final(&state, h.data());
      std::array<unsigned char, 32> reduced{};
      // The hash is 64 bytes long and has to be brought below the group order before it is
      // multiplied by the secret scalar.
      crypto_core_ed25519_scalar_reduce(reduced.data(), h.data());
      crypto_core_ed25519_scalar_mul(forged.data() + 32, reduced.data(), a.data());
    }
    variants.push_back({"R of small order, the equation holding", forged, message});
    for (const auto& v : variants) {
      const bool sodium = crypto_sign_verify_detached(v.raw.data(), reinterpret_cast<const unsigned char*>(v.message.data()),
                                                      v.message.size(), pk.data()) == 0;
      const auto ours = minisign::verify(key, legacy_sig(v.raw), v.message);
      // Agreement alone would also pass if both accepted a forgery, so the next line pins down
      // libsodium's answer too: only the variant labelled "good" may verify.
      EXPECT_EQ(ours.has_value(), sodium) << v.what << " in round " << round;
      EXPECT_EQ(sodium, v.what == "good") << v.what << " in round " << round;
    }
  }
}

TEST(Minisign, TheBuildsKeyIsTheBase64OfThePublicKeyDocument) {
  const std::string doc = fixture("test.pub");
  const std::string carried = base64(doc);
  // 152 base64 characters are 38 groups of four and carry 112 to 114 bytes. The whole document
  // with its comment line is encoded, not just the key's own line.
  EXPECT_EQ(carried.size(), 152u);
  const auto a = minisign::parse_public_key(doc);
  const auto b = minisign::parse_public_key_base64(carried);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->key_id, b->key_id);
  EXPECT_EQ(a->key, b->key);
  // Neither an empty string, nor a build's placeholder, nor a document with an unusable key line
  // may pass for a key. The eight characters of RWR3KzyT decode to 6 bytes, where a minisign
  // public key has 42.
  for (const std::string& bad : std::vector<std::string>{"", "REPLACE_ME_UPDATER_PUBLIC_KEY", base64("untrusted comment: x\nRWR3KzyT\n"),
                                base64("untrusted comment: x\n" + std::string(56, 'A') + "\n")}) {
    EXPECT_EQ(minisign::parse_public_key_base64(bad).error(), "the update key of this build could not be read") << bad;
  }
}

}  // namespace
