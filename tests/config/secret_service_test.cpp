// The credential store and the registry against a real, private Secret
// Service (gnome-keyring-daemon on its own session bus).
#include <gtest/gtest.h>

#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "config/registry.h"
#include "test_support.h"

namespace tovra::config {
namespace {

using test::id_of;

class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new tovra::test::SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  static tovra::test::SecretServiceSandbox* sandbox_;
  CredentialStore store_{std::string(kDefaultKeychainService) + ".secret-test"};
};
tovra::test::SecretServiceSandbox* SecretServiceTest::sandbox_ = nullptr;

TEST_F(SecretServiceTest, KeysAreSavedReplacedAndDeleted) {
  EXPECT_FALSE(store_.key(id_of(1)));
  store_.set_key(id_of(1), "first");
  EXPECT_EQ(store_.key(id_of(1)), "first");
  store_.set_key(id_of(1), "");  // an empty key leaves the item alone
  EXPECT_EQ(store_.key(id_of(1)), "first");
  store_.set_key(id_of(1), " second ");
  EXPECT_EQ(store_.key(id_of(1)), " second ");
  // Items are per service: the same account elsewhere is another item.
  EXPECT_FALSE(store_.for_service(std::string(kDefaultKeychainService) + ".other").key(id_of(1)));
  store_.delete_key(id_of(1));
  EXPECT_FALSE(store_.key(id_of(1)));
  EXPECT_NO_THROW(store_.delete_key(id_of(1)));
}

// With the collection locked and no prompt able to unlock it, a key that
// exists is neither read as missing nor deleted as gone, and none can be
// saved; a key that does not exist is still missing (the service matches
// locked items too, so no match means no item). Unlocked, the key is there.
TEST_F(SecretServiceTest, LockedKeysFailWhileMissingKeysStayMissing) {
  store_.set_key(id_of(4), "kept");
  const std::string locked = "The keyring holding the item is locked.";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
    std::optional<std::string> cause;  // none: the service's own text
  };
  const Case cases[] = {
      {"read", [&] { store_.key(id_of(4)); }, "Could not read the provider key from Keychain.", locked},
      {"delete", [&] { store_.delete_key(id_of(4)); }, "Could not delete the provider key from Keychain.", locked},
      {"replace", [&] { store_.set_key(id_of(4), "new"); }, "Could not save the provider key in Keychain.", {}},
      {"add", [&] { store_.set_key(id_of(5), "new"); }, "Could not save the provider key in Keychain.", {}},
  };
  {
    tovra::test::LockedCollection lock(*sandbox_);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        c.call();
        ADD_FAILURE() << "succeeded";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.message);
        ASSERT_EQ(e.causes().size(), 1u);
        if (c.cause) {
          EXPECT_EQ(e.causes()[0], *c.cause);
        }
      }
    }
    EXPECT_EQ(store_.key(id_of(5)), std::nullopt);
    EXPECT_NO_THROW(store_.delete_key(id_of(5)));
  }
  EXPECT_EQ(store_.key(id_of(4)), "kept");
  EXPECT_EQ(store_.key(id_of(5)), std::nullopt);
  store_.delete_key(id_of(4));
}

TEST_F(SecretServiceTest, NonUtf8DataIsRefused) {
  store_.keychain()->store(store_.service(), id_of(2).to_string(), "bad\xff");
  EXPECT_EQ(test::error_of([&] { store_.key(id_of(2)); }), "invalid utf-8 sequence of 1 bytes from index 3");
  store_.delete_key(id_of(2));
}

TEST_F(SecretServiceTest, BlankServiceIsRefused) {
  EXPECT_EQ(test::error_of([] { CredentialStore(" \t"); }), "A Keychain service name is required.");
}

TEST_F(SecretServiceTest, RegistryKeepsKeysInTheKeychain) {
  tovra::test::TempDir data;
  RegistryStore registry = RegistryStore::create(data.path());
  Connection c{id_of(3), "OpenAI", ProviderKind::kOpenai, std::nullopt, ""};
  registry.save(c, "sk-real-secret", store_, true, false);
  EXPECT_EQ(store_.key(id_of(3)), "sk-real-secret");
  ::setenv("TOVRA_KEYCHAIN_SERVICE", store_.service().c_str(), 1);
  EXPECT_EQ(config::key(id_of(3)), "sk-real-secret");
  ::unsetenv("TOVRA_KEYCHAIN_SERVICE");
  registry.remove(id_of(3), store_);
  EXPECT_FALSE(store_.key(id_of(3)));
}

// Without a reachable service each operation fails with its own sentence.
TEST(UnreachableSecretServiceTest, FailuresAreReportedNeverSilent) {
  tovra::test::TempDir dir;
  std::string address = "unix:path=" + (dir / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CredentialStore store(std::string(kDefaultKeychainService) + ".nobody");
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { store.key(id_of(1)); }, "Could not read the provider key from Keychain."},
      {[&] { store.set_key(id_of(1), "k"); }, "Could not save the provider key in Keychain."},
      {[&] { store.delete_key(id_of(1)); }, "Could not delete the provider key from Keychain."},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "succeeded: " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.causes().empty());
    }
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tovra::config
