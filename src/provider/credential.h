// Which API key a connection's requests carry.
#pragma once

#include <optional>
#include <string>

#include "config/connection.h"

namespace tovra::provider {

// A non-empty `given` key, unchanged. Otherwise the key saved for the
// connection's id, after checking that the saved connection with that id
// (if any) still has the same kind and effective endpoint ("Enter a key
// again when changing the provider or endpoint."). No saved key fails with
// "Add an API key for {name} in Providers.", except for the kinds that may
// run without one (openai-compatible, ollama, tovra, mevaro): no key then.
// Registry and Keychain failures pass through.
std::optional<std::string> credential(const config::Connection& connection, const std::optional<std::string>& given);

}  // namespace tovra::provider
