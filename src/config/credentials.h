// API keys of provider connections, one Keychain item per connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/connection.h"
#include "config/keychain.h"

namespace tovra::config {

// A service name over a Keychain. Copies share the Keychain; any thread may
// call. The account of a connection's item is its id in lowercase hyphenated
// form; the item's data is the key's UTF-8 bytes.
class CredentialStore {
 public:
  // Throws "A Keychain service name is required." when `service` is blank.
  // `keychain` defaults to the Secret Service.
  explicit CredentialStore(std::string service, std::shared_ptr<Keychain> keychain = nullptr);

  const std::string& service() const noexcept { return service_; }
  const std::shared_ptr<Keychain>& keychain() const noexcept { return keychain_; }
  // A store for another service on the same Keychain (the rules above apply).
  CredentialStore for_service(std::string service) const { return CredentialStore(std::move(service), keychain_); }

  // The stored key, unchanged, or nullopt when there is none. Throws "Could
  // not read the provider key from Keychain." with the Keychain's error as
  // cause, or a UTF-8 error when the stored data is not UTF-8.
  std::optional<std::string> key(const Uuid& id) const;
  // Stores `key` for `id`, replacing an older one. An empty key does nothing.
  // Throws "Could not save the provider key in Keychain." with a cause.
  void set_key(const Uuid& id, std::string_view key) const;
  // Deletes the key of `id`; it is not an error if there was none. Throws
  // "Could not delete the provider key from Keychain." with a cause.
  void delete_key(const Uuid& id) const;

 private:
  std::string service_;
  std::shared_ptr<Keychain> keychain_;
};

// The key of `id` in the service of keychain_service(), or nullopt. Throws
// "A Keychain service name is required." or the errors of key().
std::optional<std::string> key(const Uuid& id);

}  // namespace tovra::config
