/*
 * Chooses the key for a connection: the given one if it has text, else the saved one, looked up
 * only after the saved connection has been compared with this one.
 */
#include "provider/credential.h"

#include "config/credentials.h"
#include "config/registry.h"
#include "support/error.h"

namespace tovra::provider {

std::optional<std::string> credential(const config::Connection& connection, const std::optional<std::string>& given) {
  // An empty string counts as no key given and falls through to the saved key.
  if (given && !given->empty()) return given;
  // A key saved for another provider or endpoint must not travel to this one.
  for (const auto& saved : config::load().connections) {
    if (saved.id != connection.id) continue;
    if (saved.provider != connection.provider || saved.base_url() != connection.base_url())
      throw Error("Enter a key again when changing the provider or endpoint.");
    break;
  }
  auto key = config::key(connection.id);
  if (!key && !config::may_run_without_key(connection.provider))
    throw Error("Add an API key for " + connection.name + " in Providers.");
  return key;
}

}  // namespace tovra::provider
