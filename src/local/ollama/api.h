// The loopback API's request bodies and the model tag list: what a chat or
// generate body may hold, and how installed models are described.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_locations/model_locations.h"
#include "local/models/store.h"
#include "support/json.h"

namespace tovra::local::ollama {

// The server's view of the model storage, made once and shared read-only by
// every connection.
struct RuntimeStorage {
  std::filesystem::path storage_folder;
  config::ModelLocationStore locations;

  // A store over the storage folder with the per-model folders read afresh
  // from the model-locations database, so that a folder changed elsewhere is
  // seen by the next request. Throws the database's error unchanged.
  models::ModelStore models() const;
};

// One text message of a request.
struct Message {
  std::string role;
  std::string content;
  friend bool operator==(const Message&, const Message&) = default;
};

// A validated chat or generate request.
struct GenerationRequest {
  std::string model;               // 1 to 128 bytes, as sent
  std::vector<Message> messages;   // generate: a system and a user message
  uint64_t num_ctx = 8192;         // 256 to 8192
  uint64_t num_predict = 2048;     // 1 to 2048
  bool chat = true;                // "/api/chat" rather than "/api/generate"
  bool stream = true;
  bool json = false;               // format "json"
};

// Where a request goes, by its method and path compared exactly: GET
// /api/tags, POST /api/chat or /api/generate; any other path of GET or POST
// is an unknown endpoint (404), any other method not allowed (405).
enum class Route { tags, generation, unknown_endpoint, method_not_allowed };
Route route(std::string_view method, std::string_view path);

// Validates the body of a request to `path` ("/api/chat", else generate).
// Returns the request, or the text of the first rule it breaks (an Error
// answered with status 400): "Invalid JSON request", "model is required",
// "stream must be a boolean", "Tool calls are not supported", "Thinking is
// not supported", "{member} is not supported", "Only format: json is
// supported", "options must be an object", "Only num_ctx, num_predict, and
// temperature: 0 are supported", "Only temperature: 0 is supported", the
// integer_option texts, "raw prompts are not supported", "messages must be
// an array of text messages", "Only system, user, and assistant text
// messages are supported", "prompt is required", "raw must be a boolean",
// "system must be text", "Prompt exceeds 128 KiB". Pure.
GenerationRequest parse_request(std::string_view path, std::string_view body);

// Option `name` of `options` (null or an object): `fallback` when absent or
// null, else a whole non-negative JSON integer within [min, max]; otherwise
// the Error "{name} must be an integer from {min} to {max}".
uint64_t integer_option(const json::Value& options, std::string_view name, uint64_t fallback, uint64_t min,
                        uint64_t max);

// True when some role is not exactly "system", "user" or "assistant".
bool text_roles_only(const std::vector<Message>& messages);

// The tag objects of the installed models among `statuses` (the entries of
// models::statuses), in their order; with `restriction` only that model.
std::vector<json::Value> installed_tags(const json::Value& statuses, const std::optional<std::string>& restriction);

// The tag object of one model status, or nothing when it has no text "id"
// or the id is not in the catalog.
std::optional<json::Value> tag(const json::Value& status);

// The current UTC time as RFC 3339 text: "2026-01-02T03:04:05+00:00", with
// ".mmm", ".uuuuuu" or ".nnnnnnnnn" when the nanoseconds are not zero.
std::string timestamp();
// The same for a given instant (seconds and nanoseconds since the epoch).
std::string timestamp_at(int64_t seconds, uint32_t nanos);

}  // namespace tovra::local::ollama
