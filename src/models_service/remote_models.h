// The "models.list" request for connections that reach a remote provider.
#pragma once

#include <optional>

#include "models_service/models_service.h"

namespace tovra::models_service {

// Reads the connection of a "models.list" request: params "connection" when
// it is an object (read as a Connection), else "connectionId" (text, or
// missing for the default) through the service's registry. For a remote
// kind returns {"models": [...]} from provider::discover_models with the
// key of provider::credential (params "apiKey" when it is non-empty text);
// nullopt for the local kinds "tovra" and "mevaro", which their stores list.
// Throws the reader, registry, credential and discovery errors.
std::optional<Json> list_remote_models(const ModelsService& service, const Json& params);

}  // namespace tovra::models_service
