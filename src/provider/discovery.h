// The models one saved connection offers: asked of the provider's model-list
// endpoint with its paging for the remote kinds, fixed for the two hosted
// decision services, and the installed models of the local stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/connection.h"
#include "provider/client.h"
#include "support/json.h"
#include "support/json_write.h"

namespace tovra::provider {

// One discovered model. A plain value.
struct Model {
  std::string id;            // without any leading "models/"
  std::string display_name;  // a name for people
  std::optional<std::uint64_t> created_at;
  std::optional<bool> supports_tools;

  // {"id", "displayName", "createdAt", "supportsTools"}, the last two left
  // out when unknown.
  json::Value to_json() const;

  friend bool operator==(const Model&, const Model&) = default;
};

// The models as a JSON array of Model::to_json().
json::Value to_json(const std::vector<Model>& models);

// Appends the text that `layout` gives to_json(models), written record by
// record: each record is given back once it is written, so a long list and
// its text are not held in full side by side.
void write_json(std::string& out, std::vector<Model> models, json::Layout layout);

// Where the local kinds' status lists come from: each returns a JSON object
// whose "models" array holds one entry per catalog model in catalog order
// with at least "id", "name" and "installed", or throws the store's error.
// An empty function means that kind's store is not available here.
struct LocalModelLists {
  std::function<json::Value()> chat;      // "tovra": the local chat models
  std::function<json::Value()> decision;  // "mevaro": the local decision models
};

struct DiscoveryOptions {
  ClientLimits limits;
  // The whole of one request, body included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  LocalModelLists local;
};

// Most requests one listing may make.
inline constexpr int kMaxDiscoveryRequests = 50;

// The models `connection` offers. Validates the connection first (its error
// passes unchanged). openai-decisions and quov give their one model without
// any request; tovra and mevaro the installed entries of their status list in
// catalog order. Every other kind asks "{endpoint}/models" ("api/tags" for
// ollama) with a GET of at most request_timeout, following anthropic's
// after_id and gemini's pageToken cursors (an empty Gemini token ends the
// listing), and returns the models sorted by id, a repeated id keeping the
// later record. Throws "Supply an API key for {name}." when openai,
// openrouter, anthropic or gemini has no key (an empty key counts as none),
// "The model catalog exceeded the pagination limit.", "Could not connect to
// the provider." (the client's error as causes), check_response's messages,
// the JSON reader's error for a body that is not JSON, and "The provider
// returned an invalid model catalog." for a body without a "data" or
// "models" array (or pages over 32 MiB in all). Blocking; rt::Cancelled
// passes through. Keeps no state between calls. Reads each page as it is
// parsed, without a tree of the body.
std::vector<Model> discover_models(const config::Connection& connection, const std::optional<std::string>& api_key,
                                   const DiscoveryOptions& options = {});

// The entries of a status list whose "installed" is true, in order, as
// models named by their "name".
std::vector<Model> installed_models(const json::Value& status_list);

}  // namespace tovra::provider
