#include "main/agent_methods.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/paths.h"
#include "config/registry.h"
#include "harness_client/chat.h"
#include "main/decisions.h"
#include "model_storage/change.h"
#include "model_storage/inventory.h"
#include "model_storage/locks.h"
#include "provider/chat_request.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/text.h"

namespace tovra::main {

namespace {

constexpr std::string_view kStoragePrefix = "modelStorage.";

// Installs hold the storage-settings lock shared for their whole run, so a
// storage change (which takes it exclusively, in any process) cannot move
// the model folder under a download. Neither side waits: a busy lock fails
// the request at once. Other methods take no lock.
std::optional<model_storage::Lock> install_settings_lock(const std::string& method) {
  if (method != "localModels.install" && method != "decisionModels.install") return std::nullopt;
  return model_storage::read_settings(config::data_dir());
}

const json::Value* member(const json::Value& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The model-storage methods never build the models service, so a broken
// storage setting can still be inspected and repaired.
json::Value model_storage_request(const Request& request, const EventSink& events) {
  if (request.method == "modelStorage.info")
    return model_storage::info(config::data_dir(), config::default_models_dir(), model_storage::artifacts()).to_json();
  if (request.method == "modelStorage.change") {
    const json::Value* directory = member(request.params, "directory");
    if (!directory || !directory->is_string()) throw Error("Choose a model storage folder.");
    const json::Value* previous = member(request.params, "previousDirectory");
    if (!previous || !previous->is_string()) throw Error("Refresh model storage before changing it.");
    const json::Value* move = member(request.params, "moveModels");
    if (!move || !move->is_boolean()) throw Error("Choose Move Models or Keep Existing.");
    return model_storage::change_directory(config::data_dir(), config::default_models_dir(),
                                           directory->get<std::string>(), previous->get<std::string>(),
                                           model_storage::artifacts(), move->get<bool>(), events)
        .to_json();
  }
  throw Error("Unknown model storage request");
}

// Runs the chat in a harness child and relays its progress events as they
// come; the reply is {} or the run's error.
json::Value chat(const json::Value& params, const EventSink& events) {
  const provider::ChatRequest request = provider::ChatRequest::from_json(params);
  harness_client::run_chat(request, [&events](json::Value event) { events(std::move(event)); });
  return json::Value::object();
}

}  // namespace

json::Value health_record() {
  json::Value record = json::Value::object();
  record["name"] = kProgramName;
  record["version"] = kProgramVersion;
  record["protocolVersion"] = kProtocolVersion;
  record["harness"] = kHarnessFileName;
  return record;
}

models_service::ModelsService models_service() {
  auto registry = config::RegistryStore::create(config::data_dir());
  std::string service = config::keychain_service();
  if (text::is_blank(service)) throw Error("A Keychain service name is required.");
  config::CredentialStore credentials(std::move(service));
  local::models::ModelStore local_store(config::models_dir());
  decision::local::ModelStore decision_store(config::models_dir());
  auto locations = config::ModelLocationStore::create(config::data_dir());
  return models_service::ModelsService{std::move(credentials), std::move(local_store), std::move(decision_store),
                                       std::move(registry), std::move(locations)};
}

AgentResult handle_agent_request(const Request& request, const EventSink& events) {
  const std::string& method = request.method;
  // Held until this routine returns or unwinds (a cancelled install too).
  std::optional<model_storage::Lock> settings_lock = install_settings_lock(method);
  if (method.starts_with(kStoragePrefix))
    return model_storage_request(request, events);

  // Built anew for every request, so a changed environment or storage
  // setting takes effect with the next one.
  models_service::ModelsService service = models_service();
  if (auto served = models_service::handle_request(service, method, request.params, events))
    return std::move(*served);

  if (method == "chat") return chat(request.params, events);
  if (method == "health") return health_record();
  if (method == "decisions.evaluate") return evaluate_decision(request.params);
  throw Error("Unknown agent method: " + method);
}

}  // namespace tovra::main
