/*
 * Answers the provider and model requests of the app: handle_request picks a branch by method
 * name, reads the loosely typed params through small helpers, and returns an answer, or nothing
 * for a method it does not know. Provider changes go through ModelsService, which checks a
 * connection and its key before the registry stores them. Model lists and installs first choose a
 * store, either over a folder named in the params or over the folders remembered in the service's
 * locations. An install records its folder there when it succeeds, which is how later requests
 * find the model.
 */
#include "models_service/models_service.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "config/migration/migration.h"
#include "config/model_catalogs.h"
#include "config/provider_kind.h"
#include "model_storage/disk.h"
#include "models_service/install.h"
#include "provider/credential.h"
#include "provider/discovery.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::models_service {

namespace {

// Params documents are written back compactly and bounded by this size, so
// a bulk change cannot pin unbounded memory in one transaction.
constexpr std::size_t kMaxDocumentBytes = 1'048'576;

// Params are read key by key; anything that is not an object has no keys.
const Json& param(const Json& params, const char* key) {
  // Static because a reference to it is returned. On a hit the reference points into `params`
  // instead, so it is valid only as long as that document.
  static const Json kNull;
  if (!params.is_object()) return kNull;
  auto it = params.find(key);
  return it == params.end() ? kNull : *it;
}

// A text param counts only when it is a JSON string.
std::optional<std::string> text_param(const Json& params, const char* key) {
  const Json& v = param(params, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Only a JSON true sets the flag; a missing key, null, 1 or "true" all read as false.
bool flag_param(const Json& params, const char* key) {
  const Json& v = param(params, key);
  return v.is_boolean() && v.get<bool>();
}

// Measures the document as written back, not as received. Exactly 1'048'576 bytes still passes;
// one more is over.
bool over_bound(const Json& params) { return json::dump(params).size() > kMaxDocumentBytes; }

struct ImportItem {
  config::Connection connection;
  std::optional<std::string> api_key;
};

// A record param: the UUID reader's own message on failure.
Uuid read_uuid(const Json& v) {
  Uuid id;
  decode(json::Ref(v), id);
  return id;
}

// The object form (apiKey may be left out) or the array of both fields; a
// null key is no key.
ImportItem read_import_item(const Json& v) {
  ImportItem item;
  json::RecordReader("ImportItem")
      .field("connection", json::Need::Required, item.connection)
      .field("apiKey", json::Need::Option, item.api_key)
      .read(v);
  return item;
}

// The store a list or install works on: over the explicit folder alone, or
// the service's store with the remembered per-model folders.
template <class Store>
Store chosen_store(const ModelsService& service, const Store& configured, const Json& params) {
  // download_directory throws on an unusable folder, so a bad "directory" never falls back to the
  // configured store; only leaving the key out does.
  if (auto folder = download_directory(params)) return Store(std::move(*folder));
  // The locations are loaded on each call, so a folder remembered by an earlier install is used by
  // the next request.
  return configured.with_model_directories(service.locations.load());
}

// {"models": [...]} of the connection the params name, written for the
// app's line: the remote kinds ask their provider (with the key of
// provider::credential), the local kinds list the installed models of the
// service's own stores.
json::LineText list_models(const ModelsService& service, const Json& params) {
  const Json& given = param(params, "connection");
  // A connection object in the params wins, which lets models be listed for one that is not saved;
  // "connectionId" is read only when there is no such object.
  config::Connection connection = given.is_object() ? config::Connection::from_json(given)
                                                    : service.registry.find(text_param(params, "connectionId"));
  connection.validate();
  provider::DiscoveryOptions options;
  // Passed as callbacks, so the stores and locations are read only if discover_models asks for
  // them. They hold `service` by reference and must not be kept beyond this call.
  options.local.chat = [&] {
    return local::models::statuses(service.local_store.with_model_directories(service.locations.load()));
  };
  options.local.decision = [&] {
    return decision::local::model_statuses(service.decision_store.with_model_directories(service.locations.load()),
                                           std::nullopt);
  };
  std::optional<std::string> key;
  // The local kinds skip the credential lookup and go on with no key.
  if (!config::is_local_kind(connection.provider)) key = provider::credential(connection, text_param(params, "apiKey"));
  // The answer is assembled as text: this opening, the list written by write_json, then the
  // closing brace. Nothing may be appended to it out of that order.
  json::LineText answer{"{\"models\":"};
  provider::write_json(answer.text, provider::discover_models(connection, key, options),
                       json::Layout{false, json::Controls::lines});
  answer.text += '}';
  return answer;
}

Json install_result(std::string_view id) {
  Json result = Json::object();
  result["modelId"] = id;
  result["installed"] = true;
  return result;
}

}  // namespace

config::Registry ModelsService::save(const config::Connection& connection, const std::optional<std::string>& api_key,
                                     bool make_default) const {
  return save_connection(connection, api_key, make_default, true);
}

// Shared by save and import_providers, which differ in `require_key`: save passes true, import
// false. The checks come before registry.save, so a refused connection or key changes nothing.
config::Registry ModelsService::save_connection(const config::Connection& connection,
                                                const std::optional<std::string>& api_key, bool make_default,
                                                bool require_key) const {
  std::optional<std::string> key;
  if (api_key) {
    std::string_view trimmed = text::trim(*api_key);
    // A key of blanks counts as no key, and " abc " is stored as "abc". The local-kind check below
    // therefore lets a blank key pass.
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  connection.validate();
  if (make_default && config::is_decision_kind(connection.provider))
    throw Error("Only an LLM provider can be the default chat provider.");
  if (key && config::is_local_kind(connection.provider)) throw Error("Tovra local models do not use an API key.");
  return registry.save(connection, key, credentials, require_key, make_default);
}

config::Registry ModelsService::remove(const Uuid& id) const { return registry.remove(id, credentials); }

config::Registry ModelsService::import_providers(const Json& params) const {
  // The size is checked before the items are read, so an oversized document is never copied into
  // the list.
  if (over_bound(params)) throw Error("The configuration must be no larger than 1 MB.");
  const Json& list = param(params, "providers");
  if (!list.is_array()) throw Error("Invalid provider import configuration.");
  std::vector<ImportItem> items;
  items.reserve(list.size());
  for (const Json& element : list) {
    try {
      items.push_back(read_import_item(element));
    } catch (const Error&) {
      // The reader's wording is not shown: the document as a whole is wrong.
      throw Error("Invalid provider import configuration.");
    }
  }
  // Everything is checked before anything is saved, so a bad item saves
  // nothing.
  for (const ImportItem& item : items) {
    item.connection.validate();
    if (config::is_local_kind(item.connection.provider) && item.api_key && !item.api_key->empty())
      throw Error("Tovra local models do not use an API key.");
  }
  // Loaded up front so that an empty provider list still answers with the current registry.
  config::Registry current = registry.load();
  std::size_t saved = 0;
  // Items are saved one at a time and nothing is rolled back. If the second of three fails, the
  // first stays saved, the third is not tried, and the message says 1 was imported.
  for (const ImportItem& item : items) {
    try {
      // Imported connections are never made the default, and `current` ends as the registry
      // returned by the last save.
      current = save_connection(item.connection, item.api_key, false, false);
    } catch (const Error& e) {
      throw Error("Imported " + std::to_string(saved) +
                  " provider(s). Could not import the next provider: " + e.message());
    }
    ++saved;
  }
  return current;
}

std::optional<std::filesystem::path> download_directory(const Json& params) {
  // Only an absent key means "no folder chosen"; a "directory" of null is present and fails the
  // string check below.
  if (!params.is_object() || !params.contains("directory")) return std::nullopt;
  const Json& directory = params["directory"];
  if (!directory.is_string()) throw Error("Choose a model download folder.");
  std::filesystem::path folder(directory.get<std::string>());
  std::error_code ec;
  const auto st = model_storage::disk::status(folder, ec);
  // A folder that does not exist yet is accepted, since install_file creates it. A status error
  // does not refuse the path here either; a relative path or an existing regular file is refused.
  const bool exists_as_other = !ec && st.type() != std::filesystem::file_type::not_found &&
                               st.type() != std::filesystem::file_type::directory;
  if (!folder.is_absolute() || exists_as_other) throw Error("Choose an absolute folder path for the model download.");
  // A named folder holds one model, so the id is required with it, for listing as well as for
  // installing.
  if (!text_param(params, "modelId")) throw Error("Choose a model for the download folder.");
  return folder;
}

// The store is chosen before the id is checked, which decides the message when "modelId" is
// missing: with a "directory" it is download_directory's, without one it is "Choose a local
// model."
Json install_local_model(const ModelsService& service, const Json& params, const ProgressSink& sink,
                         const DownloadSettings& settings) {
  const local::models::ModelStore store = chosen_store(service, service.local_store, params);
  auto id = text_param(params, "modelId");
  if (!id) throw Error("Choose a local model.");
  // The overload taking a store, not a recursive call. It throws on failure, so the folder is
  // remembered only once the model is in place.
  install_local_model(store, *id, sink, settings);
  service.locations.remember(*id, store.directory_for(*id));
  return install_result(*id);
}

Json install_decision_model(const ModelsService& service, const Json& params, const ProgressSink& sink,
                            const DownloadSettings& settings) {
  const decision::local::ModelStore store = chosen_store(service, service.decision_store, params);
  auto id = text_param(params, "modelId");
  if (!id) throw Error("Choose a local decision model.");
  install_decision_model(store, *id, sink, settings);
  // Reached only when all files are installed. After a failure part way, the finished files stay
  // on disk but the folder is not remembered.
  service.locations.remember(*id, store.directory_for(*id));
  return install_result(*id);
}

std::optional<Answer> handle_request(const ModelsService& service, std::string_view method, const Json& params,
                                   const EventSink& events) {
  if (method == "providers.list") {
    config::Registry registry = service.registry.load();
    // The model folders are kept apart from the registry, so they are merged in here for the
    // answer.
    registry.model_directories = service.locations.load();
    return registry.to_json();
  }
  if (method == "providers.save") {
    config::Connection connection = config::Connection::from_json(param(params, "connection"));
    return service.save(connection, text_param(params, "apiKey"), flag_param(params, "makeDefault")).to_json();
  }
  if (method == "providers.import") return service.import_providers(params).to_json();
  if (method == "providers.remove") return service.remove(read_uuid(param(params, "id"))).to_json();
  if (method == "providers.default")
    return service.registry.set_default(read_uuid(param(params, "id"))).to_json();
  if (method == "providers.migrate") {
    if (over_bound(params)) throw Error("The migration must be no larger than 1 MB.");
    auto request = config::migration::MigrationRequest::from_json(params);
    return service.registry.migrate(std::move(request), service.credentials).to_json();
  }
  if (method == "providers.migrationStatus") {
    auto id = text_param(params, "migrationId");
    if (!id) throw Error("A migration identity is required.");
    auto result = service.registry.migration_result(*id);
    Json answer = Json::object();
    // An identity with no recorded result answers {"migration": null}; only a missing
    // "migrationId" is an error.
    answer["migration"] = result ? result->to_json() : Json(nullptr);
    return answer;
  }
  if (method == "models.list") return list_models(service, params);
  if (method == "localModels.list") {
    const local::models::ModelStore store = chosen_store(service, service.local_store, params);
    auto id = text_param(params, "modelId");
    // With an id the answer is the status of that one model, without it the statuses of all.
    return id ? local::models::status(store, *id) : local::models::statuses(store);
  }
  if (method == "decisionModels.list") {
    const decision::local::ModelStore store = chosen_store(service, service.decision_store, params);
    return decision::local::model_statuses(store, text_param(params, "modelId"));
  }
  // download_settings returns a copy, so replacing the settings during an install does not affect
  // the one under way.
  if (method == "localModels.install") return install_local_model(service, params, events, download_settings());
  if (method == "decisionModels.install") return install_decision_model(service, params, events, download_settings());
  // Nothing matched: an empty result tells the caller the method is not handled here, while
  // failures of known methods are thrown.
  return std::nullopt;
}

}  // namespace tovra::models_service
