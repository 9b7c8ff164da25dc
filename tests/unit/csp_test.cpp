/*
 * Pins the exact text of the content security policy, because a browser reads it literally and a
 * small slip changes what a page may load. Script hashes are computed by one function and inserted
 * into the script-src directive by another, and the rest of the policy must stay as it was.
 */
#include "interface/csp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovlane;

TEST(ContentSecurityPolicy, BasePolicyIsTheNineDirectivesInOrder) {
  const std::string expected =
      "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; font-src 'self'; "
      "connect-src 'self' ipc: http://ipc.localhost; form-action 'none'; base-uri 'none'; object-src 'none'";
  EXPECT_EQ(base_content_security_policy(), expected);
  EXPECT_EQ(base_content_security_policy().size(), 196u);
}

TEST(ContentSecurityPolicy, HashSourcesGoIntoScriptSrcOnlyInOrder) {
  const std::vector<std::string> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  const std::string policy = content_security_policy(hashes);
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; font-src 'self'; "), std::string::npos)
      << policy;
  // The 2 stands for the space before each hash: 196 + 2 + 13 + 13 = 224.
  EXPECT_EQ(policy.size(), 196u + 2 + hashes[0].size() + hashes[1].size());
  // Nothing else changes.
  std::string without = policy;
  // Each inserted piece is 14 characters with its leading space, so erasing 28 removes both at
  // once.
  without.erase(without.find(" 'sha256-AAA='"), 28);
  EXPECT_EQ(without, base_content_security_policy());
}

TEST(ContentSecurityPolicy, HashSourceIsQuotedSha256InStandardBase64) {
  // Known digests: the empty text and "abc" (FIPS 180-2 test vector).
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Bytes count, not characters: a NUL inside the script is hashed too.
  EXPECT_NE(csp_hash_source(std::string("a\0b", 3)), csp_hash_source("a"));
}
