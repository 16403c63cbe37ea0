// Keychain over the Secret Service. libsecret reports through GError and
// never calls back into our code here, so no exception crosses C frames.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "config/keychain.h"
#include "support/error.h"

namespace tovra::config {

namespace {

// Our own schema name: lookups match it as well as the attributes, so a
// request naming another program's service cannot reach that program's items.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tovra.app.ProviderKey",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

[[noreturn]] void throw_gerror(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service call failed";
  if (error) g_error_free(error);
  throw Error(std::move(text));
}

// An item that exists but stays locked (the collection is locked and no
// prompt could unlock it) must not read as "no item": libsecret's password
// calls answer it with no value and no error.
[[noreturn]] void throw_locked() { throw Error("The keyring holding the item is locked."); }

struct ItemsDeleter {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsDeleter>;

// Every item of (service, account), locked ones too, after asking the
// service to unlock them (which may prompt the user). The service matches
// the attributes of locked items as well, so no match means no item.
Items search(std::string_view service, std::string_view account, SecretSearchFlags flags) {
  std::string s(service), a(account);
  GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      nullptr, schema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | flags),
      nullptr, &error);
  g_hash_table_unref(attributes);
  Items items(found);
  if (error) throw_gerror(error);
  return items;
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> find(std::string_view service, std::string_view account) override {
    Items items = search(service, account, SECRET_SEARCH_LOAD_SECRETS);
    for (GList* l = items.get(); l; l = l->next) {
      // The service hands out the data of unlocked items only.
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
      if (!value) continue;
      gsize size = 0;
      const gchar* data = secret_value_get(value, &size);
      std::string result(data ? data : "", data ? size : 0);
      secret_value_unref(value);
      return result;
    }
    if (items) throw_locked();
    return std::nullopt;
  }

  void store(std::string_view service, std::string_view account, std::string_view data) override {
    std::string s(service), a(account);
    std::string label = "Tovra provider key " + a;
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &error, "service", s.c_str(), "account",
                                                    a.c_str(), nullptr);
    secret_value_unref(value);
    if (error || !ok) throw_gerror(error);
  }

  void remove(std::string_view service, std::string_view account) override {
    Items items = search(service, account, SECRET_SEARCH_NONE);
    // Checked before any delete, so that a failure leaves every item in place.
    for (GList* l = items.get(); l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) throw_locked();
    }
    for (GList* l = items.get(); l; l = l->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error) || error) throw_gerror(error);
    }
  }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() {
  static std::shared_ptr<Keychain> instance = std::make_shared<SecretServiceKeychain>();
  return instance;
}

}  // namespace tovra::config
