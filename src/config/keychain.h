// The platform's password store, reduced to the three calls the credential
// store needs: items keyed by (service, account) holding opaque bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::config {

// Implementations must be safe to call from any thread. Every failure throws
// tovra::Error whose message is the backend's own text; "not found" is not a
// failure, but an item that exists and stays locked (a locked keyring that
// no prompt unlocked) is one for find and remove.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The data of the item, or nullopt when no item exists.
  virtual std::optional<std::string> find(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its data, leaving one item per key.
  virtual void store(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Deletes the item. It is not an error if it did not exist.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The freedesktop Secret Service (through libsecret) under this program's own
// item schema, so that only items this program made can be read. Calls block
// on D-Bus; an unreachable service is an ordinary failure.
std::shared_ptr<Keychain> secret_service_keychain();

}  // namespace tovra::config
