/*
 * Picks the endpoint for a method and path, and turns a JSON body into a GenerationRequest with
 * its defaults filled in. Faults are thrown as an Error whose text is meant for the client, and
 * since the checks run in a fixed order, a body with several faults reports the first one met.
 * Both endpoints end in the same form, a list of messages with roles: a generate prompt becomes a
 * system message followed by a user message.
 */
#include "local/ollama/api.h"

#include "support/error.h"

namespace tovra::local::ollama {

namespace {

constexpr const char* kDefaultSystem = "You are a helpful assistant.";

// A member of an object that is present and not null; nothing otherwise
// (also for a top-level value that is not an object).
const json::Value* present(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

// An object with exactly "role" and "content" (strings, each once), or a
// two-string array; the reader's text never reaches the client.
void decode_message(const json::Ref& v, Message& m) {
  json::RecordReader r("Message", json::Unknown::Reject);
  r.field("role", json::Need::Required, m.role).field("content", json::Need::Required, m.content);
  r.read(v);
}

std::vector<Message> read_messages(const json::Ref& v) {
  if (!v->is_array()) throw Error("messages must be an array of text messages");
  std::vector<Message> out;
  out.reserve(v.size());
  // Whatever is wrong inside a message, the client gets the same text as for a value that is not
  // an array.
  try {
    for (size_t i = 0; i < v.size(); ++i) {
      Message m;
      decode_message(v.at(i), m);
      out.push_back(std::move(m));
    }
  } catch (const Error&) {
    throw Error("messages must be an array of text messages");
  }
  return out;
}

}  // namespace

// Paths are compared whole, so a query string makes one unknown. GET /api/chat and POST /api/tags
// are unknown endpoints; a method other than GET or POST is refused whatever its path.
Route route(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/api/tags" ? Route::tags : Route::unknown_endpoint;
  if (method != "POST") return Route::method_not_allowed;
  if (path == "/api/chat" || path == "/api/generate") return Route::generation;
  return Route::unknown_endpoint;
}

uint64_t integer_option(const json::Value& options, std::string_view name, uint64_t fallback, uint64_t min,
                        uint64_t max) {
  const json::Value* v = options.is_object() ? present(options, std::string(name).c_str()) : nullptr;
  if (!v) return fallback;
  // Negative numbers, fractions and strings fail this test and reach the throw, as do values out
  // of range. For num_ctx, 256 is accepted and 255 is not; null counts as absent and gives the
  // fallback.
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n >= min && n <= max) return n;
  }
  throw Error(std::string(name) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
}

// Returns true when some message has a role other than the three, and the caller refuses the
// request on true. An empty list gives false, so the caller tests for that separately.
bool text_roles_only(const std::vector<Message>& messages) {
  for (const auto& m : messages)
    if (m.role != "system" && m.role != "user" && m.role != "assistant") return true;
  return false;
}

GenerationRequest parse_request(std::string_view path, std::string_view body) {
  // Built inside the try but kept for the whole function: the pointers taken from `v` below point
  // into this document.
  std::optional<json::Document> doc;
  try {
    doc.emplace(body);
  } catch (const Error&) {
    throw Error("Invalid JSON request");
  }
  const json::Value& v = doc->value();
  GenerationRequest request;

  const json::Value* model = present(v, "model");
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty() ||
      model->get_ref<const std::string&>().size() > 128)
    throw Error("model is required");
  request.model = model->get<std::string>();

  const json::Value* stream = present(v, "stream");
  if (stream && !stream->is_boolean()) throw Error("stream must be a boolean");
  // An empty tools array asks for nothing and is let through, like think: false below.
  if (const json::Value* tools = present(v, "tools"); tools && *tools != json::Value::array())
    throw Error("Tool calls are not supported");
  if (const json::Value* think = present(v, "think"); think && *think != json::Value(false))
    throw Error("Thinking is not supported");
  // Any value but null is refused here, even false or an empty one.
  for (const char* unsupported : {"keep_alive", "images", "suffix", "context", "template"})
    if (present(v, unsupported)) throw Error(std::string(unsupported) + " is not supported");
  const json::Value* format = present(v, "format");
  if (format && *format != json::Value("json")) throw Error("Only format: json is supported");

  // A null value, which integer_option treats as having no members, so both limits take their
  // fallbacks.
  static const json::Value kNoOptions;
  const json::Value* options = present(v, "options");
  if (options) {
    if (!options->is_object()) throw Error("options must be an object");
    // Keys are checked by name alone, so an unknown option is refused even when it is null.
    for (const auto& [key, _] : options->items())
      if (key != "num_ctx" && key != "num_predict" && key != "temperature")
        throw Error("Only num_ctx, num_predict, and temperature: 0 are supported");
    if (const json::Value* t = present(*options, "temperature"); t && (!t->is_number() || t->get<double>() != 0.0))
      throw Error("Only temperature: 0 is supported");
  } else {
    options = &kNoOptions;
  }
  request.num_ctx = integer_option(*options, "num_ctx", 8192, 256, 8192);
  request.num_predict = integer_option(*options, "num_predict", 2048, 1, 2048);
  request.chat = path == "/api/chat";
  // raw: true is refused on both endpoints, while a raw that is not a boolean is refused only for
  // generate, further down.
  const json::Value* raw = present(v, "raw");
  if (raw && *raw == json::Value(true)) throw Error("raw prompts are not supported");

  if (request.chat) {
    std::optional<json::Ref> messages = v.is_object() ? doc->root().find("messages") : std::nullopt;
    if (!messages) throw Error("messages must be an array of text messages");
    request.messages = read_messages(*messages);
    if (request.messages.empty() || text_roles_only(request.messages))
      throw Error("Only system, user, and assistant text messages are supported");
  } else {
    const json::Value* prompt = present(v, "prompt");
    if (!prompt || !prompt->is_string()) throw Error("prompt is required");
    if (raw && !raw->is_boolean()) throw Error("raw must be a boolean");
    const json::Value* system = present(v, "system");
    if (system && !system->is_string()) throw Error("system must be text");
    // The default stands in only for a missing or null system text.
    request.messages.push_back({"system", system ? system->get<std::string>() : kDefaultSystem});
    request.messages.push_back({"user", prompt->get<std::string>()});
  }

  size_t total = 0;
  // Only content is counted, but that includes the default system text. Its 28 bytes leave 131044
  // for a generate prompt without a system text of its own.
  for (const auto& m : request.messages) total += m.content.size();
  if (total > 131072) throw Error("Prompt exceeds 128 KiB");
  request.stream = stream ? stream->get<bool>() : true;
  // A format that is present was already found to be "json", so presence is enough.
  request.json = format != nullptr;
  return request;
}

}  // namespace tovra::local::ollama
