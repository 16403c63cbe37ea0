// The models service: the app's requests about provider connections, model
// lists and model installs, served over the credential store, the two model
// stores and the two state databases.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/connection.h"
#include "config/credentials.h"
#include "config/model_locations/model_locations.h"
#include "config/registry.h"
#include "decision/local/model_store.h"
#include "local/models/store.h"
#include "models_service/download.h"
#include "models_service/progress.h"
#include "support/json.h"
#include "support/json_write.h"
#include "support/uuid.h"

namespace tovra::models_service {

using Json = json::Value;

// Where a method hands its intermediate events (one JSON object each): the
// install methods' progress (progress.h).
using EventSink = ProgressSink;

// A bundle of handles, built for one request and dropped with it. Holds no
// open database or Keychain session: every operation opens what it needs,
// so a service may be used from any one thread at a time.
struct ModelsService {
  config::CredentialStore credentials;
  // Over the model folder, with no per-model folders: the list and install
  // methods load those from `locations` when they need them.
  local::models::ModelStore local_store;
  decision::local::ModelStore decision_store;
  config::RegistryStore registry;
  config::ModelLocationStore locations;

  // Saves `connection` with a key and the make-default flag; a key is
  // required for the kinds that need one. Returns the registry after the
  // change (modelDirectories empty). Throws the validation, default, key and
  // registry errors; a refused save changes nothing in the database.
  config::Registry save(const config::Connection& connection, const std::optional<std::string>& api_key,
                        bool make_default) const;

  // As save(), with the key requirement chosen by the caller. The key is
  // trimmed of Unicode white space; a key that trims to nothing is no key.
  config::Registry save_connection(const config::Connection& connection, const std::optional<std::string>& api_key,
                                   bool make_default, bool require_key) const;

  // Removes the connection and its stored key. Throws "Provider not found."
  // and the Keychain and database errors.
  config::Registry remove(const Uuid& id) const;

  // Validates every item of an import document, then saves them one by one
  // without requiring keys. Returns the registry after the last save (the
  // current registry for an empty list). Throws "The configuration must be
  // no larger than 1 MB.", "Invalid provider import configuration.", a
  // validation message (nothing saved), or "Imported N provider(s). Could
  // not import the next provider: ..." (the earlier items stay saved).
  config::Registry import_providers(const Json& params) const;
};

// The explicit folder of a list or install request: none when params have
// no "directory"; throws "Choose a model download folder." when it is not
// text, "Choose an absolute folder path for the model download." when it is
// relative or names something other than a folder, and "Choose a model for
// the download folder." when "modelId" is not text.
std::optional<std::filesystem::path> download_directory(const Json& params);

// localModels.install and decisionModels.install: install the model named
// by params "modelId" into the explicit folder, else into the service's
// store with its remembered folders, then remember the model's folder.
// Returns {"modelId": id, "installed": true}. Throws "Choose a local model."
// / "Choose a local decision model." and every install error.
Json install_local_model(const ModelsService& service, const Json& params, const ProgressSink& sink,
                         const DownloadSettings& settings);
Json install_decision_model(const ModelsService& service, const Json& params, const ProgressSink& sink,
                            const DownloadSettings& settings);

// Makes the real chat and decision catalogs the ones that connection
// validation and the model storage consult (config::set_model_catalogs).
// Call once at start-up, before other threads run.
void install_catalogs();

// A request's result: a value, or its text already written for the app's
// line (models.list, whose list would otherwise stand as a tree beside its
// text).
using Answer = std::variant<Json, json::LineText>;

// Serves one request of the service. Returns nullopt when `method` is not
// one of the service's (compared byte for byte; nothing is read from the
// params then), else the result. Throws tovra::Error with the method's
// failure. `events` receives the progress of the install methods.
std::optional<Answer> handle_request(const ModelsService& service, std::string_view method, const Json& params,
                                   const EventSink& events);

}  // namespace tovra::models_service
