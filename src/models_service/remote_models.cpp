/*
 * Settles which connection is meant, leaves early for local kinds before any credential is looked
 * up, then runs discovery with the resolved key.
 */
#include "models_service/remote_models.h"

#include "provider/credential.h"
#include "provider/discovery.h"

namespace tovra::models_service {

std::optional<Json> list_remote_models(const ModelsService& service, const Json& params) {
  config::Connection connection;
  // Null both for an absent key and for params that are not an object, so the latter end in a
  // registry lookup without a selector.
  auto member = [&](const char* key) -> const Json* {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  };
  if (const Json* given = member("connection"); given && given->is_object()) {
    connection = config::Connection::from_json(*given);
  } else {
    const Json* id = member("connectionId");
    std::optional<std::string> selector;
    // An id that is not text, such as 5, leaves the selector empty, just like a missing one.
    if (id && id->is_string()) selector = id->get<std::string>();
    connection = service.registry.find(selector);
  }
  if (config::is_local_kind(connection.provider)) return std::nullopt;
  std::optional<std::string> key;
  if (const Json* given = member("apiKey"); given && given->is_string()) key = given->get<std::string>();
  key = provider::credential(connection, key);
  Json result = Json::object();
  result["models"] = provider::to_json(provider::discover_models(connection, key));
  return result;
}

}  // namespace tovra::models_service
