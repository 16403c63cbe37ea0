// The provider forms of tool data that the native conversation writes:
// tool definitions, the assistant's earlier tool calls, tool results and
// images, one small function per form and wire family.
//
// Every function is pure, keeps no state and may run on any thread at once.
// Objects are built with their members in wire order. Values copied from a
// record are copied unchanged.
#pragma once

#include <string>
#include <string_view>

#include "config/provider_kind.h"
#include "harness/driver/message.h"
#include "provider/tool_result.h"
#include "support/json.h"

namespace tovra::harness::native {

// The five wire families of the language-model kinds.
enum class Family { kResponses, kAnthropic, kGemini, kOllama, kChat };

// openai: Responses; anthropic; gemini; ollama; every other kind: chat
// completions.
Family family(config::ProviderKind kind) noexcept;

// The start of every id the round makes for a call sent without one.
inline constexpr std::string_view kMadeIdPrefix = "tovra-";

// {"name", "description", "parameters"} of one offered tool. Throws the JSON
// writer's error, which these records never cause.
json::Value tool_definition_value(const driver::ToolDefinition& definition);

// Forms of one tool definition value `d`:
//   chat completions, Ollama  {"type": "function", "function": d}
//   Responses   {"type": "function", "name", "parameters", "strict": false,
//               "description"}; an empty name or description and a null or
//               absent parameters are left out
//   Anthropic   {"name", "description", "input_schema"}; missing members null
//   Gemini      a copy of d whose "parameters" lost its top-level
//               "additionalProperties"
json::Value chat_tool_definition(const json::Value& d);
json::Value responses_tool_definition(const json::Value& d);
json::Value anthropic_tool_definition(const json::Value& d);
json::Value gemini_parameters(const json::Value& d);

// The assistant's earlier call of a record, per family:
//   chat completions  {"id", "type": "function", "function": {"name", "arguments" (text)}}
//   Responses         {"type": "function_call", "call_id", "name", "arguments" (text)}
//   Anthropic         {"type": "tool_use", "id", "name", "input" (parsed)}
//   Ollama            {"function": {"name", "arguments" (parsed)}}
// The two that parse throw the JSON reader's error for arguments that are
// not one complete JSON text (any JSON value is accepted).
json::Value chat_tool_call(const provider::ToolResult& record);
json::Value responses_function_call(const provider::ToolResult& record);
json::Value anthropic_tool_use(const provider::ToolResult& record);
json::Value ollama_tool_call(const provider::ToolResult& record);

// The result text: a string result's own text, else the compact JSON text.
std::string result_text(const provider::ToolResult& record);

// The result of a record, per family (T is its result text):
//   chat completions  {"role": "tool", "tool_call_id", "content": T}
//   Responses         {"type": "function_call_output", "call_id", "output"}:
//                     T, or with images [input_text T, input_image...]
//   Anthropic         {"type": "tool_result", "tool_use_id", "content":
//                     [text T, image...], "is_error": failed}
//   Ollama            {"role": "tool", "tool_name", "content": T}
json::Value chat_tool_result(const provider::ToolResult& record);
json::Value responses_function_output(const provider::ToolResult& record);
json::Value anthropic_tool_results(const provider::ToolResult& record);
json::Value ollama_tool_result(const provider::ToolResult& record);

// Gemini {"functionResponse": {"name", "response": result, "id"}}; "id" is
// left out when the record's id is a made one (kMadeIdPrefix).
json::Value gemini_function_response(const provider::ToolResult& record);

// "Images returned by tool {name} ({id})".
std::string images_caption(const provider::ToolResult& record);
// The user message after the results that shows a record's images:
//   chat completions  {"role": "user", "content": [text caption, image_url...]}
//   Ollama            {"role": "user", "content": caption, "images": [data...]}
json::Value chat_images_message(const provider::ToolResult& record);
json::Value ollama_images_message(const provider::ToolResult& record);

// "data:{media_type};base64,{data}".
std::string data_url(const provider::Image& image);

// One image, per family:
//   chat completions  {"type": "image_url", "image_url": {"url": data URL}}
//   Responses         {"type": "input_image", "image_url": data URL}
//   Anthropic         {"type": "image", "source": {"type": "base64", "media_type", "data"}}
//   Gemini            {"inlineData": {"mimeType", "data"}}
json::Value chat_image(const provider::Image& image);
json::Value responses_input_image(const provider::Image& image);
json::Value anthropic_image(const provider::Image& image);
json::Value gemini_inline_data(const provider::Image& image);

}  // namespace tovra::harness::native
