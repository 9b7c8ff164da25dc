// The credential store over the real Secret Service. Run through
// run_secret_service_test.sh, which gives it a private session bus and an
// unlocked keyring daemon; on its own it skips rather than touch the keyring
// of whoever runs it.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

// The unique bus name that owns the Secret Service now; empty when none does.
std::string service_owner() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return {};
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

// Puts a new gnome-keyring-daemon in the place of the running one, as a
// desktop restarting its keyring does, and waits until it owns the service.
// With the login collection, unlocked with the wrapper's password (made anew
// when it was removed); without it, the keyring has no default collection.
void replace_keyring_daemon(bool with_login) {
  const std::string before = service_owner();
  ASSERT_FALSE(before.empty());
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  if (!with_login) std::filesystem::remove(std::filesystem::path(data) / "keyrings" / "login.keyring");
  const int status = std::system(with_login ? "printf test | gnome-keyring-daemon --replace --unlock "
                                              "--components=secrets >/dev/null 2>&1"
                                            : "gnome-keyring-daemon --replace --components=secrets "
                                              "</dev/null >/dev/null 2>&1");
  ASSERT_EQ(status, 0);
  // A guard against a hang, not a measure: the new daemon takes the name
  // before it answers its starter.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string now = service_owner();
  while (now.empty() || now == before) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the new keyring daemon never took the Secret Service";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = service_owner();
  }
  // The test's own look-ups (item_count) go through the library's shared
  // connection, which still speaks to the old daemon.
  secret_service_disconnect();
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

TEST_F(SecretServiceTest, EveryCallWorksOnAfterTheDaemonIsReplaced) {
  Cached store(std::make_unique<SecretServiceKeyring>());
  const std::string first = "tvp_" + std::string(40, 'b');
  const std::string second = "tvp_" + std::string(40, 'c');
  auto set = store.set("pass-token", Secret(first));
  ASSERT_TRUE(set) << set.error().text();

  // Each kind of call first meets a daemon that never knew this app's
  // session: it opens a new one and goes through.
  replace_keyring_daemon(true);
  EXPECT_EQ(text_of(store.get("pass-token")), first);

  replace_keyring_daemon(true);
  set = store.set("pass-token", Secret(second));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(text_of(store.get("pass-token")), second);
  EXPECT_EQ(item_count("pass-token"), 1);

  replace_keyring_daemon(true);
  auto removed = store.remove("pass-token");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(item_count("pass-token"), 0);
  EXPECT_EQ(text_of(store.get("pass-token")), "(none)");
}

TEST_F(SecretServiceTest, AKeyringWithoutADefaultCollectionIsNamedInWordsTheOwnerCanActOn) {
  // The login collection comes back for whatever runs next, however this ends.
  struct LoginBack {
    ~LoginBack() { replace_keyring_daemon(true); }
  } login_back;
  replace_keyring_daemon(false);

  Cached store(std::make_unique<SecretServiceKeyring>());
  auto set = store.set("s3-access", Secret("AKIA-NO-HOME"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, CredentialError::Kind::Refused);
  EXPECT_EQ(set.error().text(),
            "the credential store refused: the keyring has no default collection: create or unlock one in the "
            "desktop's passwords app (such as Passwords and Keys), then try again");
  // The service's own words, which name a D-Bus path, are for the log.
  EXPECT_NE(set.error().log_text().find("/org/freedesktop/secrets/"), std::string::npos) << set.error().log_text();
  EXPECT_EQ(set.error().log_text().find("AKIA-NO-HOME"), std::string::npos);
  // Reading and removing need no collection: nothing is there.
  EXPECT_EQ(text_of(store.get("s3-access")), "(none)");
  EXPECT_TRUE(store.remove("s3-access"));
}
