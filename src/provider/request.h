// The first request of a provider conversation: a chat request checked and
// turned into the endpoint path and JSON body of the connection's provider,
// in that provider's own wire format.
//
// Every function here is pure and may run on any thread at once; the only
// shared state is the bundled OpenAI catalog, loaded once (openai_catalog.h).
// Failures throw tovra::Error with a user-facing message and no cause.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/connection.h"
#include "provider/chat_request.h"
#include "provider/tool_result.h"
#include "support/json.h"

namespace tovra::provider {

// The system text of a chat without project tools (398 bytes).
extern const std::string_view SYSTEM_PROMPT;

// Where a provider request goes and what it carries. The body's members
// keep their insertion order, which is the order on the wire.
struct Payload {
  // "responses", "messages", "api/chat", "chat/completions", or the marker
  // "gemini" (never sent: Gemini requests name the model in their URL).
  std::string path;
  json::Value body;
};

// Checks `request` for `connection`'s kind and builds its first request.
// The checks run in this order; the first that fails throws its message:
//   1. a decision kind: "This is a decision model. Use decisions.evaluate
//      instead of chat."
//   2. a blank model (Unicode white space): "Choose a model before sending."
//   3. no messages, more than 1,000, or a role other than "user" and
//      "assistant": "A chat requires user and assistant messages (maximum
//      1,000)."
//   4. contents over 2,000,000 bytes in all: "This conversation is too
//      large. Start a new chat."
//   5. a historyVersion other than 1: "Unsupported chat history version.";
//      with 1, the compact messages text over 16,000 bytes (4,800 for the
//      local kind "tovra"): "Chat history exceeds the workspace context
//      limit."
//   6. recorded tools (only with historyVersion 1, not for gemini, only on
//      assistant messages, at most 64 each): "Invalid historical tool
//      exchange."; names and ids of 1 to 64 bytes of [A-Za-z0-9_-], ids
//      unique in the request: "Invalid historical tool identity."; then
//      historical_tool_arguments' errors.
//   7. openai only, by the catalog entry of the lowercased model id: "This
//      model is retired. Choose another model.", "Unsupported reasoning
//      effort.", "Unsupported speed for this model." ("standard" always
//      gives service_tier "default").
// Bodies, members in order:
//   openai      responses: model, instructions, input, stream, store false,
//               [reasoning {effort}], [service_tier]
//   anthropic   messages: model, system, messages, max_tokens 8192, stream
//   gemini      gemini: systemInstruction {parts [{text}]}, contents
//   ollama      api/chat: model, messages (system message first), stream
//   others      chat/completions: as ollama
// The model is sent exactly as given; effort and speed are read for openai
// only.
Payload payload(const config::Connection& connection, const ChatRequest& request);

// {"role": "system", "content": SYSTEM_PROMPT} followed by copies of
// `messages`.
json::Value system_message(const json::Value& messages);

// {"role": role, "content": content} of one message; its tools are left out.
json::Value chat_message(const Message& message);

// {"role": "model" for "assistant", else "user"; "parts": [{"text": content}]}.
json::Value gemini_content(const Message& message);

// The tool result record of one recorded tool call, with no images.
// Throws the JSON reader's error when `arguments` or `result` is not one
// complete JSON text, and "Historical tool arguments must be an object."
// when the arguments are another JSON value.
ToolResult historical_tool_arguments(const HistoricalTool& tool);

// historical_tool_arguments of each of `tools`, in order; throws the first
// error.
std::vector<ToolResult> convert_historical_tools(const std::vector<HistoricalTool>& tools);

}  // namespace tovra::provider
