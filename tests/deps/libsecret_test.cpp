// libsecret: store, look up and delete a password in a private
// gnome-keyring-daemon, under a schema of our own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/secret_service.h"

namespace {

using tovra::test::SecretServiceSandbox;

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.tovra.test",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// Takes the message out of a GError and frees it.
std::string take(GError*& error) {
  std::string text = error ? error->message : "";
  g_clear_error(&error);
  return text;
}

// Stores `password` for `account` of the service "tovra-test"; false, with
// the reason in `error`, on failure.
bool store(const char* account, const char* password, GError** error) {
  return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "tovra test item", password, nullptr, error,
                                    "service", "tovra-test", "account", account, nullptr);
}

// Deletes the item for `account` of the service "tovra-test"; whether one went.
bool clear(const char* account, GError** error) {
  return secret_password_clear_sync(schema(), nullptr, error, "service", "tovra-test", "account", account, nullptr);
}

// A lookup result, or "<none>" if there is no item.
std::string lookup(const char* service, const char* account) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service, "account", account,
                                             nullptr);
  EXPECT_EQ(error, nullptr) << take(error);
  std::string value = found ? found : "<none>";
  secret_password_free(found);
  return value;
}

class Libsecret : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  static SecretServiceSandbox* sandbox_;
};

SecretServiceSandbox* Libsecret::sandbox_ = nullptr;

TEST_F(Libsecret, StoresLooksUpReplacesAndDeletesAnItem) {
  GError* error = nullptr;
  ASSERT_TRUE(store("alice", "first-secret", &error)) << take(error);
  EXPECT_EQ(lookup("tovra-test", "alice"), "first-secret");
  // Attributes must match in full: another account or service sees nothing.
  EXPECT_EQ(lookup("tovra-test", "bob"), "<none>");
  EXPECT_EQ(lookup("other-service", "alice"), "<none>");

  // Storing under the same attributes replaces the item rather than adding one.
  ASSERT_TRUE(store("alice", "second-secret", &error)) << take(error);
  EXPECT_EQ(lookup("tovra-test", "alice"), "second-secret");

  EXPECT_TRUE(clear("alice", &error)) << take(error);
  EXPECT_EQ(lookup("tovra-test", "alice"), "<none>");
  // Clearing what is not there is not an error; it reports that nothing went.
  EXPECT_FALSE(clear("alice", &error));
  EXPECT_EQ(error, nullptr) << take(error);
}

TEST_F(Libsecret, KeyringLivesInTheSandboxHome) {
  GError* error = nullptr;
  ASSERT_TRUE(store("carol", "on-disk", &error)) << take(error);
  const auto keyrings = sandbox_->home() / ".local/share/keyrings";
  EXPECT_TRUE(std::filesystem::exists(keyrings / "login.keyring")) << keyrings;
  clear("carol", nullptr);
}

// With the collection locked and no prompter to unlock it, the password
// calls cannot tell an item from no item: the lookup finds nothing and the
// clear deletes nothing, neither with an error. The item search still lists
// the item, locked, after its unlock attempt; it lists nothing for an item
// that does not exist.
TEST_F(Libsecret, LockedItemsLookMissingToThePasswordCallsButNotToTheSearch) {
  GError* error = nullptr;
  ASSERT_TRUE(store("erin", "behind-the-lock", &error)) << take(error);
  auto search = [](const char* account) {
    GHashTable* attributes = secret_attributes_build(schema(), "service", "tovra-test", "account", account, nullptr);
    GError* failure = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &failure);
    g_hash_table_unref(attributes);
    EXPECT_EQ(failure, nullptr) << take(failure);
    std::vector<bool> locked;
    for (GList* l = items; l; l = l->next) locked.push_back(secret_item_get_locked(SECRET_ITEM(l->data)));
    g_list_free_full(items, g_object_unref);
    return locked;
  };
  {
    tovra::test::LockedCollection lock(*sandbox_);
    EXPECT_EQ(lookup("tovra-test", "erin"), "<none>");
    EXPECT_FALSE(clear("erin", &error));
    EXPECT_EQ(error, nullptr) << take(error);
    EXPECT_EQ(search("erin"), std::vector<bool>{true});
    EXPECT_EQ(search("nobody"), std::vector<bool>{});
  }
  EXPECT_EQ(lookup("tovra-test", "erin"), "behind-the-lock");
  EXPECT_EQ(search("erin"), std::vector<bool>{false});
  EXPECT_TRUE(clear("erin", &error)) << take(error);
}

// Sandboxes one after another share the bus but not the keyring: each sees
// an empty one, and libsecret follows the new daemon. Stopping a daemon must
// not end the test process either.
TEST(SecretServiceSandbox, EachSandboxStartsWithAnEmptyKeyring) {
  std::string address;
  pid_t previous = -1;
  for (int round = 0; round < 2; ++round) {
    SecretServiceSandbox sandbox;
    if (round > 0) {
      EXPECT_EQ(sandbox.bus_address(), address);
    }
    address = sandbox.bus_address();
    EXPECT_NE(sandbox.keyring_pid(), previous);
    previous = sandbox.keyring_pid();
    const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(std::string(env), address);
    EXPECT_EQ(lookup("tovra-test", "dave"), "<none>") << "round " << round << " saw an earlier keyring";
    GError* error = nullptr;
    ASSERT_TRUE(store("dave", "round", &error)) << "round " << round << ": " << take(error);
    EXPECT_EQ(lookup("tovra-test", "dave"), "round");
  }
}

}  // namespace
