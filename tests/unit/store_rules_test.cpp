/*
 * Checks the rules that decide whether a clip store's settings are usable, which region goes with
 * them and which account owns the drop folder. Each test walks a table of rows, builds a Storage
 * or a Config from the row and compares the result with the exact value or sentence expected. Rows
 * share no state, so they can be added or reordered freely, and a trace names the row that failed.
 * The refusal sentences are compared whole, so a change of wording in the rules must be made here
 * too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "storage/store_rules.hpp"

using namespace tovlane;

namespace {

// The bucket comes before the folder and the region is last, so a local store needs empty strings
// for endpoint and bucket: store("local", "", "", "/srv/clips"). All five are strings, and swapped
// arguments would still compile.
Storage store(std::string provider, std::string endpoint, std::string bucket = "", std::string dir = "",
              std::string region = "") {
  Storage s;
  s.provider = std::move(provider);
  s.endpoint = std::move(endpoint);
  s.bucket = std::move(bucket);
  s.dir = std::move(dir);
  s.region = std::move(region);
  return s;
}

}  // namespace

TEST(StoreRules, ProviderWords) {
  struct Case {
    std::string word;
    int index;
    int cloud;
  };
  // The two indexes agree except for "local", which is 4 in the first and 5, the value for an
  // unknown word, in the second. Blanks around the word are trimmed, the no-break space included,
  // but case counts and the whole word must match: "R2" and "r2 x" are both unknown.
  const Case cases[] = {
      {"r2", 0, 0},          {"b2", 1, 1},    {"s3", 2, 2},          {"other", 3, 3},
      {"local", 4, 5},       {" local ", 4, 5}, {"Local", 5, 5},     {"\t b2\n", 1, 1},
      {"\xC2\xA0s3", 2, 2},  {"", 5, 5},      {"r2 x", 5, 5},        {"R2", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.word + "\"");
    EXPECT_EQ(provider_index(c.word), c.index);
    EXPECT_EQ(cloud_provider_index(c.word), c.cloud);
  }
}

TEST(StoreRules, CompleteAndReadyToRun) {
  struct Case {
    const char* name;
    Storage storage;
    bool complete;
  };
  // A local store needs only a folder and the cloud stores need both endpoint and bucket; a value
  // made of blanks counts as missing. An unknown word is never complete, even with every field
  // filled.
  const Case cases[] = {
      {"local with a folder", store("local", "", "", "/srv/clips"), true},
      {"local with a folder of blanks", store("local", "", "", " \t\xE3\x80\x80"), false},
      {"local with a bucket but no folder", store("local", "https://e", "b"), false},
      {"r2 with endpoint and bucket", store("r2", "https://e", "b"), true},
      {"r2 with a bucket of blanks", store("r2", "https://e", "  "), false},
      {"s3 with an endpoint of blanks", store("s3", " ", "b"), false},
      {"b2 with only a folder", store("b2", "", "", "/srv"), false},
      {"other with endpoint and bucket", store("other", "http://nas:9000", "b"), true},
      {"an unknown word", store("Local", "https://e", "b", "/srv"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.storage.complete(), c.complete);
  }

  struct ReadyCase {
    const char* name;
    Storage storage;
    std::string pass_name;
    bool pass_wanted;
    bool ready;
  };
  // The name matters only when a Pass is wanted, and it cannot make up for an incomplete store. A
  // blank name counts as none.
  const ReadyCase ready[] = {
      {"complete, no name, no Pass", store("r2", "https://e", "b"), "", false, true},
      {"complete, no name, Pass wanted", store("r2", "https://e", "b"), "", true, false},
      {"complete, blank name, Pass wanted", store("r2", "https://e", "b"), " \n", true, false},
      {"complete, named, Pass wanted", store("r2", "https://e", "b"), "ann", true, true},
      {"incomplete, named, Pass wanted", store("r2", "https://e", ""), "ann", true, false},
      {"incomplete, no Pass", store("local", "", "", ""), "", false, false},
  };
  for (const auto& c : ready) {
    SCOPED_TRACE(c.name);
    Config config;
    config.storage = c.storage;
    config.name = c.pass_name;
    EXPECT_EQ(config.ready_to_run(c.pass_wanted), c.ready);
  }
}

TEST(StoreRules, PlainHttpEndpointIsRefused) {
  const std::string refusal =
      "A plain-http bucket cannot serve a Pass name: the player would be blocked as mixed content. "
      "Use the bucket's https address.";
  struct Case {
    std::string provider;
    std::string endpoint;
    bool refused;
  };
  const Case cases[] = {
      {"r2", "  HtTp://bucket.example", true},
      {"other", "http://", true},
      {"b2", "\xC2\xA0HTTP://X", true},
      {"s3", "http://s3.amazonaws.com", true},
      {"r2", "https://bucket.example", false},
      {"r2", "http:/", false},
      {"other", "xhttp://nas", false},
      {"other", "", false},
      {"local", "http://nas", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.endpoint);
    const auto got = check_pass_endpoint(store(c.provider, c.endpoint, "b"));
    // The sentence is wrapped in an optional because a plain string and nullopt have no common
    // type for the conditional.
    EXPECT_EQ(got, c.refused ? std::optional<std::string>(refusal) : std::nullopt);
  }
}

TEST(StoreRules, StoreShapeBeforeAnythingIsStored) {
  const std::string not_https = "that is not an https address: the endpoint begins https:// and names the host";
  const std::string r2 =
      "that is not a bucket name at Cloudflare R2: 3 to 63 lower-case letters, digits or -, beginning and ending "
      "with a letter or digit";
  const std::string b2 = "that is not a bucket name at Backblaze B2: 3 to 63 letters, digits or -, not beginning b2-";
  const std::string s3 =
      "that is not a bucket name at Amazon S3: 3 to 63 lower-case letters, digits, . or -, beginning and ending "
      "with a letter or digit";
  const std::string other = "that is not a bucket name: letters, digits, ., - or _, at most 255";
  struct Case {
    std::string provider, endpoint, bucket;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"r2", "https://acc.r2.cloudflarestorage.com", "clips-2026", ""},
      {"r2", " HTTPS://acc.r2.cloudflarestorage.com ", " clips ", ""},
      {"r2", "", "", ""},  // nothing typed is not judged here
      {"r2", "acc.r2.cloudflarestorage.com", "clips", not_https},
      {"r2", "https://", "clips", not_https},
      {"r2", "https:///path", "clips", not_https},
      {"r2", "https://acc r2.com", "clips", not_https},
      {"r2", "ftp://acc.r2.com", "clips", not_https},
      {"r2", "https://e", "Clips", r2},
      {"r2", "https://e", "ab", r2},
      {"r2", "https://e", "-clips", r2},
      {"r2", "https://e", "clips.old", r2},
      {"r2", "https://e", std::string(64, 'a'), r2},
      {"b2", "https://s3.us-west-004.backblazeb2.com", "Clips-Team", ""},
      {"b2", "https://e", "ab", b2},
      {"b2", "https://e", "b2-clips", b2},
      {"b2", "https://e", "clips_team", b2},
      {"s3", "https://s3.amazonaws.com", "clips.example.com", ""},
      {"s3", "https://e", "clips..x", s3},
      {"s3", "https://e", "192.168.5.4", s3},
      {"s3", "https://e", "clips.", s3},
      {"other", "https://minio.lan:9000", "My_Clips", ""},
      {"other", "https://minio.lan", "a/b", other},
      {"other", "https://minio.lan", "a b", other},
      {"local", "not checked", "a b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.endpoint + " " + c.bucket);
    const auto got = check_store_shape(store(c.provider, c.endpoint, c.bucket));
    EXPECT_EQ(got, c.refusal.empty() ? std::nullopt : std::optional<std::string>(c.refusal));
  }
  // The plain-http sentence is kept for a plain-http address.
  EXPECT_EQ(check_store_shape(store("r2", "http://e", "clips")), check_pass_endpoint(store("r2", "http://e", "b")));
}

TEST(StoreRules, RegionToSend) {
  struct Case {
    std::string provider;
    std::string endpoint;
    std::string region;
    std::string expected;
  };
  // For b2 the text after the last slash is split at its dots, so a trailing slash leaves nothing
  // to read and gives us-west-004; a leading blank also spoils the match, as the first label is
  // then " s3". For s3 a trailing slash or a port is tolerated but a path is not, and capitals
  // fall back to us-east-1, while b2 keeps them. With two candidates the first label wins:
  // "x.s3-eu-north-1.s3.us-west-2" gives eu-north-1.
  const Case cases[] = {
      // The owner's region wins, trimmed; blanks count as none.
      {"s3", "https://s3.eu-west-1.amazonaws.com", " ap-south-1 ", "ap-south-1"},
      {"r2", "", "weur", "weur"},
      {"r2", "https://x.r2.cloudflarestorage.com", "", "auto"},
      {"r2", "", " \t", "auto"},
      // Backblaze: the label after a leading "s3" of the endpoint's last piece.
      {"b2", "https://s3.eu-central-003.backblazeb2.com", "", "eu-central-003"},
      {"b2", "https://s3.eu-central-003.backblazeb2.com/", "", "us-west-004"},
      {"b2", "https://s3.EU-Central-003.backblazeb2.com", "", "EU-Central-003"},
      {"b2", "s3.us-east-005.backblazeb2.com", "  ", "us-east-005"},
      {"b2", "https://backblazeb2", "", "us-west-004"},
      {"b2", "https://f003.backblazeb2.com", "", "us-west-004"},
      {"b2", "https://s3", "", "us-west-004"},
      {"b2", "https://s3..backblazeb2.com", "", "us-west-004"},
      {"b2", "https://s3.eu_1.backblazeb2.com", "", "us-west-004"},
      {"b2", " s3.eu-central-003.backblazeb2.com", "", "us-west-004"},
      // Amazon S3: the host's "s3" or "s3-" label.
      {"s3", "https://bucket.s3.eu-west-1.amazonaws.com", "", "eu-west-1"},
      {"s3", "https://s3-us-west-2.amazonaws.com", "", "us-west-2"},
      {"s3", "https://s3.amazonaws.com", "", "us-east-1"},
      {"s3", "https://s3.EU-WEST-1.amazonaws.com", "", "us-east-1"},
      {"s3", "https://s3.eu-west-1.amazonaws.com:443", "", "eu-west-1"},
      {"s3", "https://s3.eu-west-1.amazonaws.com/", "", "eu-west-1"},
      {"s3", "s3.eu-west-1.amazonaws.com", "", "eu-west-1"},
      {"s3", "https://s3.eu-west-1.amazonaws.com/bucket", "", "us-east-1"},
      {"s3", "https://.amazonaws.com", "", "us-east-1"},
      {"s3", "https://s3.eu-west-1.example.com", "", "us-east-1"},
      {"s3", "https://s3-.amazonaws.com", "", "us-east-1"},
      {"s3", "https://bucket.amazonaws.com", "", "us-east-1"},
      {"s3", "https://x.s3-eu-north-1.s3.us-west-2.amazonaws.com", "", "eu-north-1"},
      {"s3", "https://s3-x_y.amazonaws.com", "", "us-east-1"},
      {"s3", "", "", "us-east-1"},
      // No rule of their own.
      {"other", "https://s3.eu-west-1.amazonaws.com", "", "us-east-1"},
      {"local", "", "", "us-east-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " \"" + c.endpoint + "\" \"" + c.region + "\"");
    // The empty fourth argument is the folder; without it the region would land there.
    EXPECT_EQ(store(c.provider, c.endpoint, "b", "", c.region).region_to_send(), c.expected);
  }
}

TEST(StoreRules, SettleDropFolderOwner) {
  struct Case {
    const char* name;
    bool watch;
    std::string owner;
    std::vector<std::string> accounts;
    std::string settled;
    bool changed;
  };
  // With the watch on, an owner who matches an account is kept and any other is replaced by the
  // first account. Blanks are ignored only for the comparison: " bob " matches "bob" yet stays
  // stored with its blanks, so nothing counts as changed. With the watch off or no accounts the
  // owner is cleared, which is a change only if there was one.
  const Case cases[] = {
      {"owner still has an account", true, "bob", {"ann", "bob"}, "bob", false},
      {"owner with blanks is kept as stored", true, " bob ", {"ann", "bob"}, " bob ", false},
      {"owner gone: the first account", true, "carl", {"ann", "bob"}, "ann", true},
      {"no owner yet: the first account", true, "", {"ann", "bob"}, "ann", true},
      {"case matters", true, "Bob", {"ann", "bob"}, "ann", true},
      {"watch off clears the owner", false, "ann", {"ann", "bob"}, "", true},
      {"watch off and no owner", false, "", {"ann"}, "", false},
      {"no accounts clears the owner", true, "ann", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.drop_watch = c.watch;
    config.drop_folder_owner = c.owner;
    // The result says whether the owner was altered, so it must be read from the first call; the
    // repeat below has nothing left to do.
    EXPECT_EQ(config.settle_drop_folder_owner(c.accounts), c.changed);
    EXPECT_EQ(config.drop_folder_owner, c.settled);
    EXPECT_FALSE(config.settle_drop_folder_owner(c.accounts));  // settled is settled
    EXPECT_EQ(config.drop_folder_owner, c.settled);
  }
}
