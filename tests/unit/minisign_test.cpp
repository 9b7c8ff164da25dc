// Minisign verification over a fixed test key (tests/fixtures/minisign, made
// with the minisign command; its secret half was never kept).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "updates/minisign.hpp"

using namespace tovlane;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOVLANE_FIXTURES) + "/minisign/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string crlf(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return text;
}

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
    const auto verdict = sig ? minisign::verify(*key, *sig, c.message) : std::unexpected(sig.error());
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.has_value()) << c.what << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.what;
      EXPECT_EQ(verdict.error(), c.error) << c.what;
    }
  }
}

TEST(Minisign, ADigestTakenInPiecesVerifiesThePrehashedForm) {
  const auto key = minisign::parse_public_key(fixture("test.pub"));
  ASSERT_TRUE(key.has_value());
  const std::string message = fixture("message.bin");
  minisign::Digest digest;
  digest.update(message.substr(0, 5));
  digest.update(message.substr(5));
  const auto d = digest.finish();
  auto sig = minisign::parse_signature(fixture("prehashed.minisig"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(minisign::verify_digest(*key, *sig, d).has_value());
  sig->signature[0] ^= 1;
  EXPECT_FALSE(minisign::verify_digest(*key, *sig, d).has_value());
  // The legacy form needs the whole file.
  auto legacy = minisign::parse_signature(fixture("legacy.minisig"));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(minisign::verify_digest(*key, *legacy, d).has_value());
}

TEST(Minisign, TheBuildsKeyIsTheBase64OfThePublicKeyDocument) {
  const std::string doc = fixture("test.pub");
  const std::string carried = base64(doc);
  EXPECT_EQ(carried.size(), 152u);
  const auto a = minisign::parse_public_key(doc);
  const auto b = minisign::parse_public_key_base64(carried);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->key_id, b->key_id);
  EXPECT_EQ(a->key, b->key);
  for (const std::string& bad : std::vector<std::string>{"", "REPLACE_ME_UPDATER_PUBLIC_KEY", base64("untrusted comment: x\nRWR3KzyT\n"),
                                base64("untrusted comment: x\n" + std::string(56, 'A') + "\n")}) {
    EXPECT_EQ(minisign::parse_public_key_base64(bad).error(), "the update key of this build could not be read") << bad;
  }
}

}  // namespace
