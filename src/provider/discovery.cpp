#include "provider/discovery.h"

#include <map>
#include <string_view>

#include "provider/openai_catalog.h"
#include "rt/offload.h"
#include "support/error.h"
#include "support/url.h"

namespace tovra::provider {

using config::ProviderKind;
using json::Value;

namespace {

// A model list larger than this is not a model list.
constexpr std::size_t kMaxCatalogBody = 32u << 20;

const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& v, const char* key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

Model fixed(std::string id, std::string name) { return Model{std::move(id), std::move(name), std::nullopt, std::nullopt}; }

Value fetch(const net::Client& client, const Url& url, ProviderKind kind, const std::optional<std::string>& key,
            std::chrono::milliseconds timeout) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.total_timeout = timeout;
  authenticate(request, kind, key);
  net::Response response = check_response(send(client, request));
  std::string body;
  while (auto chunk = response.next_chunk()) {
    body += *chunk;
    if (body.size() > kMaxCatalogBody) throw Error("The provider returned an invalid model catalog.");
  }
  // A listing near its bound takes a while to read: on a worker, so that a
  // cancel is answered while it is read.
  return rt::offload([body = std::move(body)] { return json::parse(body); });
}

void read_item(const Value& item, ProviderKind kind, std::map<std::string, Model>& found) {
  if (kind == ProviderKind::kGemini) {
    const Value* methods = member(item, "supportedGenerationMethods");
    bool generates = false;
    if (methods && methods->is_array())
      for (const Value& m : *methods) generates = generates || (m.is_string() && m.get_ref<const std::string&>() == "generateContent");
    if (!generates) return;
  }
  const std::string* raw_id = string_member(item, "id");
  if (!raw_id) raw_id = string_member(item, "name");
  if (!raw_id) return;
  std::string_view id = *raw_id;
  while (id.starts_with("models/")) id.remove_prefix(7);

  const OpenAIModelMetadata* known = kind == ProviderKind::kOpenai ? openai_metadata(id) : nullptr;
  if (known && known->status == OpenAIModelStatus::retired) return;

  Model model;
  model.id = std::string(id);
  const std::string* name = string_member(item, "display_name");
  if (!name) name = string_member(item, "displayName");
  if (!name) name = string_member(item, "name");
  model.display_name = name ? *name : model.id;
  if (known && model.display_name == model.id) model.display_name = known->displayName;
  if (const Value* created = member(item, "created"); created && created->is_number_unsigned())
    model.created_at = created->get<std::uint64_t>();
  if (const Value* parameters = member(item, "supported_parameters"); parameters && parameters->is_array()) {
    bool tools = false;
    for (const Value& p : *parameters) tools = tools || (p.is_string() && p.get_ref<const std::string&>() == "tools");
    model.supports_tools = tools;
  }
  found.insert_or_assign(model.id, std::move(model));
}

std::vector<Model> remote(const config::Connection& connection, const std::optional<std::string>& key,
                          const DiscoveryOptions& options) {
  const ProviderKind kind = connection.provider;
  if (!config::may_run_without_key(kind) && !key) throw Error("Supply an API key for " + connection.name + ".");
  net::Client http = client(options.limits);
  // Every page, the first included, goes to this parse of the endpoint; one
  // that does not parse is sent nowhere.
  const Url url = with_context("Could not connect to the provider.", [&] {
    return Url::parse(connection.base_url() + "/" + (kind == ProviderKind::kOllama ? "api/tags" : "models"));
  });

  std::map<std::string, Model> found;
  std::optional<std::string> cursor;
  int requests = 0;
  for (;;) {
    if (requests == kMaxDiscoveryRequests) throw Error("The model catalog exceeded the pagination limit.");
    ++requests;
    Url page_url = url;
    if (cursor) page_url.append_query_pair(kind == ProviderKind::kAnthropic ? "after_id" : "pageToken", *cursor);
    const Value body = fetch(http, page_url, kind, key, options.request_timeout);
    const Value* items = member(body, "data");
    if (!items || !items->is_array()) items = member(body, "models");
    if (!items || !items->is_array()) throw Error("The provider returned an invalid model catalog.");
    for (const Value& item : *items) read_item(item, kind, found);

    cursor.reset();
    if (kind == ProviderKind::kGemini) {
      // An empty token is how the service says there are no more pages.
      if (const std::string* token = string_member(body, "nextPageToken"); token && !token->empty()) cursor = *token;
    } else if (kind == ProviderKind::kAnthropic) {
      const Value* more = member(body, "has_more");
      const std::string* last = string_member(body, "last_id");
      if (last && more && more->is_boolean() && more->get<bool>()) cursor = *last;
    }
    if (!cursor) break;
  }
  std::vector<Model> out;
  out.reserve(found.size());
  for (auto& [id, model] : found) out.push_back(std::move(model));
  return out;
}

}  // namespace

Value Model::to_json() const {
  Value v = Value::object();
  v["id"] = id;
  v["displayName"] = display_name;
  if (created_at) v["createdAt"] = *created_at;
  if (supports_tools) v["supportsTools"] = *supports_tools;
  return v;
}

Value to_json(const std::vector<Model>& models) {
  Value list = Value::array();
  for (const Model& m : models) list.push_back(m.to_json());
  return list;
}

std::vector<Model> installed_models(const Value& status_list) {
  std::vector<Model> out;
  const Value* models = member(status_list, "models");
  if (!models || !models->is_array()) return out;
  for (const Value& entry : *models) {
    const Value* installed = member(entry, "installed");
    if (!installed || !installed->is_boolean() || !installed->get<bool>()) continue;
    const std::string* id = string_member(entry, "id");
    const std::string* name = string_member(entry, "name");
    if (id && name) out.push_back(fixed(*id, *name));
  }
  return out;
}

std::vector<Model> discover_models(const config::Connection& connection, const std::optional<std::string>& api_key,
                                   const DiscoveryOptions& options) {
  connection.validate();
  std::optional<std::string> key = api_key && !api_key->empty() ? api_key : std::nullopt;
  switch (connection.provider) {
    case ProviderKind::kOpenaiDecisions: return {fixed("gpt-6-luna", "GPT-6 Luna")};
    case ProviderKind::kQuov: return {fixed("quov-latest", "Quov")};
    case ProviderKind::kTovra:
      if (!options.local.chat) throw Error("Local models are not available in this build.");
      return installed_models(options.local.chat());
    case ProviderKind::kMevaro:
      if (!options.local.decision) throw Error("Local decision models are not available in this build.");
      return installed_models(options.local.decision());
    default: return remote(connection, key, options);
  }
}

}  // namespace tovra::provider
