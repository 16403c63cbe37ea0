/*
 * Builds the JSON each provider family expects for tool definitions, tool calls, tool results and
 * images. Definitions pass through one common object before they take a family's form, while calls
 * and results are written straight from a ToolResult record. The families differ mainly in whether
 * arguments travel as text or as parsed JSON, how a result is tied to its call, and where images
 * may go. The functions keep no state, so the caller is responsible for picking the right family
 * and for placing results after their calls.
 */
#include "harness/native/wire.h"

#include "support/json_write.h"

namespace tovra::harness::native {

using json::Value;
using provider::Image;
using provider::ToolResult;

Family family(config::ProviderKind kind) noexcept {
  using config::ProviderKind;
  switch (kind) {
    case ProviderKind::kOpenai: return Family::kResponses;
    case ProviderKind::kAnthropic: return Family::kAnthropic;
    case ProviderKind::kGemini: return Family::kGemini;
    case ProviderKind::kOllama: return Family::kOllama;
    // Any kind not named above is treated as a chat-completions provider, so a new kind with its
    // own format needs a case here.
    default: return Family::kChat;
  }
}

Value tool_definition_value(const driver::ToolDefinition& definition) {
  Value d = Value::object();
  d["name"] = definition.name;
  d["description"] = definition.description;
  d["parameters"] = definition.parameters;
  return d;
}

// The common form already has the members chat completions want, so it is nested whole under
// "function".
Value chat_tool_definition(const Value& d) {
  Value form = Value::object();
  form["type"] = "function";
  form["function"] = d;
  return form;
}

// Responses puts the members beside "type" rather than under "function". An empty name or
// description and null parameters are left out instead of being sent.
Value responses_tool_definition(const Value& d) {
  Value form = Value::object();
  form["type"] = "function";
  auto name = d.find("name");
  if (name != d.end() && !(name->is_string() && name->get_ref<const std::string&>().empty())) form["name"] = *name;
  auto parameters = d.find("parameters");
  if (parameters != d.end() && !parameters->is_null()) form["parameters"] = *parameters;
  // Responses treats a function as strict unless told otherwise, and strict mode rejects or alters
  // schemas with optional properties, so false is always written.
  form["strict"] = false;
  auto description = d.find("description");
  if (description != d.end() && !(description->is_string() && description->get_ref<const std::string&>().empty()))
    form["description"] = *description;
  return form;
}

// The schema goes under "input_schema". A member missing from the common form is written as null,
// not left out.
Value anthropic_tool_definition(const Value& d) {
  auto member = [&](const char* key) {
    auto it = d.find(key);
    return it == d.end() ? Value(nullptr) : *it;
  };
  Value form = Value::object();
  form["name"] = member("name");
  form["description"] = member("description");
  form["input_schema"] = member("parameters");
  return form;
}

Value gemini_parameters(const Value& d) {
  Value copy = d;
  auto parameters = copy.find("parameters");
  // Removes the key from the top level of the schema, working on a copy because the input is
  // const; erasing a key that is absent does nothing.
  if (parameters != copy.end() && parameters->is_object()) parameters->erase("additionalProperties");
  return copy;
}

Value chat_tool_call(const ToolResult& record) {
  Value function = Value::object();
  function["name"] = record.name;
  // Sent as JSON text, not as an object, which is what chat completions use; malformed arguments
  // therefore raise no error here.
  function["arguments"] = record.arguments;
  Value call = Value::object();
  call["id"] = record.id;
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

Value responses_function_call(const ToolResult& record) {
  Value item = Value::object();
  item["type"] = "function_call";
  // The matching output item repeats this id as its own "call_id", which is how the provider pairs
  // the two.
  item["call_id"] = record.id;
  item["name"] = record.name;
  item["arguments"] = record.arguments;
  return item;
}

Value anthropic_tool_use(const ToolResult& record) {
  // Anthropic wants the input as JSON, so text that does not parse throws here, before any of the
  // block is built.
  Value input = json::parse(record.arguments);
  Value block = Value::object();
  block["type"] = "tool_use";
  block["id"] = record.id;
  block["name"] = record.name;
  block["input"] = std::move(input);
  return block;
}

// The arguments are parsed as for Anthropic and can throw the same way. No id is written, so the
// result is matched by tool name instead.
Value ollama_tool_call(const ToolResult& record) {
  Value arguments = json::parse(record.arguments);
  Value function = Value::object();
  function["name"] = record.name;
  function["arguments"] = std::move(arguments);
  Value call = Value::object();
  call["function"] = std::move(function);
  return call;
}

std::string result_text(const ToolResult& record) {
  // A string goes out without JSON quotes: the result "done" is sent as done, while {"n": 1} is
  // sent as its JSON text.
  if (record.result.is_string()) return record.result.get<std::string>();
  return json::dump(record.result);
}

Value chat_tool_result(const ToolResult& record) {
  Value message = Value::object();
  message["role"] = "tool";
  message["tool_call_id"] = record.id;
  message["content"] = result_text(record);
  return message;
}

Value responses_function_output(const ToolResult& record) {
  Value item = Value::object();
  item["type"] = "function_call_output";
  item["call_id"] = record.id;
  // The output is a plain string unless there are images; then it becomes a list with the text
  // first and the images after it, so text and images share one item.
  if (record.images.empty()) {
    item["output"] = result_text(record);
  } else {
    Value parts = Value::array();
    Value text = Value::object();
    text["type"] = "input_text";
    text["text"] = result_text(record);
    parts.push_back(std::move(text));
    for (const Image& image : record.images) parts.push_back(responses_input_image(image));
    item["output"] = std::move(parts);
  }
  return item;
}

Value anthropic_tool_results(const ToolResult& record) {
  Value content = Value::array();
  Value text = Value::object();
  text["type"] = "text";
  text["text"] = result_text(record);
  content.push_back(std::move(text));
  for (const Image& image : record.images) content.push_back(anthropic_image(image));
  Value block = Value::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = record.id;
  block["content"] = std::move(content);
  // Of the result forms here, only this one carries record.failed; the others show a failure only
  // through the result itself.
  block["is_error"] = record.failed;
  return block;
}

Value ollama_tool_result(const ToolResult& record) {
  Value message = Value::object();
  message["role"] = "tool";
  // Takes the place of a call id, as ollama_tool_call() sends none.
  message["tool_name"] = record.name;
  message["content"] = result_text(record);
  return message;
}

Value gemini_function_response(const ToolResult& record) {
  Value response = Value::object();
  response["name"] = record.name;
  // Passed as a JSON value, not through result_text(), so its structure is kept.
  response["response"] = record.result;
  // Ids with this prefix were made locally for calls that arrived without one, so the provider
  // could not match them and they are left out.
  if (!record.id.starts_with(kMadeIdPrefix)) response["id"] = record.id;
  Value part = Value::object();
  part["functionResponse"] = std::move(response);
  return part;
}

// A separate images message has no call id member, so the caption is what ties it to its call, for
// example "Images returned by tool shot (call_7)".
std::string images_caption(const ToolResult& record) {
  return "Images returned by tool " + record.name + " (" + record.id + ")";
}

// Used because the tool message itself carries only text; the caption comes first and every image
// of the record follows in the same user message.
Value chat_images_message(const ToolResult& record) {
  Value content = Value::array();
  Value caption = Value::object();
  caption["type"] = "text";
  caption["text"] = images_caption(record);
  content.push_back(std::move(caption));
  for (const Image& image : record.images) content.push_back(chat_image(image));
  Value message = Value::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  return message;
}

Value ollama_images_message(const ToolResult& record) {
  Value images = Value::array();
  // Ollama takes bare base64 strings, so the media type is not sent.
  for (const Image& image : record.images) images.push_back(image.data);
  Value message = Value::object();
  message["role"] = "user";
  message["content"] = images_caption(record);
  message["images"] = std::move(images);
  return message;
}

// The data must already be base64, as nothing is encoded here: image/png with AAAA gives
// data:image/png;base64,AAAA.
std::string data_url(const Image& image) { return "data:" + image.media_type + ";base64," + image.data; }

Value chat_image(const Image& image) {
  // Chat completions wrap the URL in an object, unlike responses_input_image(), where "image_url"
  // is the string itself.
  Value url = Value::object();
  url["url"] = data_url(image);
  Value part = Value::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(url);
  return part;
}

Value responses_input_image(const Image& image) {
  Value part = Value::object();
  part["type"] = "input_image";
  part["image_url"] = data_url(image);
  return part;
}

// Anthropic takes the media type and the base64 data as separate members, not as a data URL.
Value anthropic_image(const Image& image) {
  Value source = Value::object();
  source["type"] = "base64";
  source["media_type"] = image.media_type;
  source["data"] = image.data;
  Value block = Value::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

// The same two values as for Anthropic, but under Gemini's camel-case names and as a part of their
// own.
Value gemini_inline_data(const Image& image) {
  Value inline_data = Value::object();
  inline_data["mimeType"] = image.media_type;
  inline_data["data"] = image.data;
  Value part = Value::object();
  part["inlineData"] = std::move(inline_data);
  return part;
}

}  // namespace tovra::harness::native
