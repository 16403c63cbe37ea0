/*
 * Keeps each connection's key under the pair of service name and connection id, and wraps backend
 * failures in a message fit for users.
 */
#include "config/credentials.h"

#include "support/text.h"
#include "config/paths.h"

namespace tovra::config {

CredentialStore::CredentialStore(std::string service, std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), keychain_(keychain ? std::move(keychain) : secret_service_keychain()) {
  if (text::is_blank(service_)) throw Error("A Keychain service name is required.");
}

std::optional<std::string> CredentialStore::key(const Uuid& id) const {
  std::optional<std::string> data = with_context("Could not read the provider key from Keychain.",
                                                 [&] { return keychain_->find(service_, id.to_string()); });
  // Checked outside with_context, so bad stored bytes surface as a UTF-8 error and not as a failed
  // Keychain read.
  if (data) text::require_utf8(*data);
  return data;
}

void CredentialStore::set_key(const Uuid& id, std::string_view key) const {
  // Returns before the Keychain is touched, so an older key stays; delete_key is the way to remove
  // one.
  if (key.empty()) return;
  with_context("Could not save the provider key in Keychain.",
               [&] { keychain_->store(service_, id.to_string(), key); });
}

void CredentialStore::delete_key(const Uuid& id) const {
  with_context("Could not delete the provider key from Keychain.",
               [&] { keychain_->remove(service_, id.to_string()); });
}

std::optional<std::string> key(const Uuid& id) { return CredentialStore(keychain_service()).key(id); }

}  // namespace tovra::config
