// Keychain over the Secret Service. libsecret reports through GError and
// never calls back into our code here, so no exception crosses C frames.
#include <libsecret/secret.h>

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

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> find(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      throw_gerror(error);
    }
    if (!value) return std::nullopt;
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    std::string result(data ? data : "", data ? size : 0);
    secret_value_unref(value);
    return result;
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
    std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // FALSE without an error only means there was nothing to delete.
    if (error) throw_gerror(error);
  }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() {
  static std::shared_ptr<Keychain> instance = std::make_shared<SecretServiceKeychain>();
  return instance;
}

}  // namespace tovra::config
