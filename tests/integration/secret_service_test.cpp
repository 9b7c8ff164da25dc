// The credential store over the real Secret Service. Run through
// run_secret_service_test.sh, which gives it a private session bus and an
// unlocked keyring daemon; on its own it skips rather than touch the keyring
// of whoever runs it.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/credentials.hpp"
#include "shell/secret_service.hpp"

using namespace tovlane;

namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOVLANE_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "no private keyring: run this test through run_secret_service_test.sh";
    }
  }
};

// The schema the keyring stores under, for planting and counting items directly.
SecretSchema tovlane_schema() {
  SecretSchema schema{};
  schema.name = "org.tovlane.Credential";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// How many items the service holds for one entry, locked or not.
int item_count(const char* account) {
  const SecretSchema schema = tovlane_schema();
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service", "Tovlane",
                                             "account", account, nullptr);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

std::string text_of(const std::expected<std::optional<Secret>, CredentialError>& got) {
  if (!got) return "error: " + got.error().text();
  if (!*got) return "(none)";
  return std::string((*got)->view());
}

}  // namespace

TEST_F(SecretServiceTest, WritesReplacesAndRemovesThroughTheCache) {
  Cached store(std::make_unique<SecretServiceKeyring>());
  const std::string first = "tvp_" + std::string(40, 'a');
  const std::string second = "cl\xC3\xA9-\xF0\x9F\x94\x91-second";  // multi-byte text survives the round trip

  ASSERT_EQ(text_of(store.get("pass-token")), "(none)");
  auto set = store.set("pass-token", Secret(first));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(text_of(store.get("pass-token")), first);

  set = store.set("pass-token", Secret(second));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(text_of(store.get("pass-token")), second);
  EXPECT_EQ(item_count("pass-token"), 1);  // replaced, not added beside the old one

  // A fresh cache has to ask the service: one item, the replaced value.
  Cached fresh(std::make_unique<SecretServiceKeyring>());
  EXPECT_EQ(fresh.len("pass-token"), 12u);
  EXPECT_EQ(text_of(fresh.get("s3-access")), "(none)");

  // The service keeps text: a value it would cut short is refused, and the
  // stored one stays.
  auto cut = store.set("pass-token", Secret(std::string_view("tvp_\0tail", 9)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, CredentialError::Kind::Refused);
  EXPECT_EQ(text_of(store.get("pass-token")), second);

  auto removed = store.remove("pass-token");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(text_of(store.get("pass-token")), "(none)");
  EXPECT_EQ(text_of(fresh.get("pass-token")), "(none)");
  EXPECT_EQ(item_count("pass-token"), 0);
  EXPECT_TRUE(store.remove("pass-token"));  // removing again is fine
}

TEST_F(SecretServiceTest, AStoredValueThatIsNotTextIsAnError) {
  // Planted with the same schema and attributes, as bytes that are not UTF-8.
  const SecretSchema schema = tovlane_schema();
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
      secret_value_new("bad\xFF" "bytes", 9, "text/plain"), &secret_value_unref);
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "planted", value.get(), nullptr,
                                                &error, "service", "Tovlane", "account", "s3-secret", nullptr))
      << (error ? error->message : "");

  Cached store(std::make_unique<SecretServiceKeyring>());
  auto got = store.get("s3-secret");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CredentialError::Kind::Refused);
  EXPECT_NE(got.error().text().find("not UTF-8"), std::string::npos) << got.error().text();
  EXPECT_TRUE(store.remove("s3-secret"));
  EXPECT_EQ(item_count("s3-secret"), 0);
}
