/*
 * Checks a chat request and builds the JSON body for the connection's kind of provider, returned
 * together with a string that tells the body's form or path. payload is the way in: it runs the
 * checks on messages, history size and past tool calls, and only then fills the body in the
 * switch. The OpenAI case has one more step that can still throw, since its effort, speed and
 * retirement rules depend on the bundled catalog. Past tool calls are checked here but not written
 * into the body, which takes role and content alone from a message.
 */
#include "provider/request.h"

#include <algorithm>
#include <set>

#include "provider/openai_catalog.h"
#include "support/error.h"
#include "support/text.h"

namespace tovra::provider {

// Adjacent literals are joined with nothing between them, so each piece but the last ends in its
// own space.
const std::string_view SYSTEM_PROMPT =
    "You are Tovra, a personal assistant in a native macOS app. Help the user answer questions, think through "
    "everyday tasks, organize ideas, and draft text. Be clear and accurate. You have no access to personal data "
    "beyond what the user shares in this conversation. No tools are available for this request. Do not claim to "
    "inspect or change files, run local processes, or access other apps or services.";

namespace {

using config::ProviderKind;

constexpr std::size_t kMaxMessages = 1000;
constexpr std::size_t kMaxContentBytes = 2'000'000;
// The two history limits apply to the text that write_messages produces, not to the bare content
// that kMaxContentBytes bounds.
constexpr std::size_t kMaxHistoryBytes = 16'000;
constexpr std::size_t kMaxLocalHistoryBytes = 4'800;
constexpr std::size_t kMaxToolsPerMessage = 64;
constexpr std::size_t kMaxIdentity = 64;

// Compares ASCII ranges directly, so the locale has no say and bytes of non-ASCII text are
// refused. A name of 64 bytes passes, one of 65 does not.
bool valid_identity(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdentity) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void check_messages(const ChatRequest& request) {
  const auto& messages = request.messages;
  const bool roles_ok = std::all_of(messages.begin(), messages.end(),
                                    [](const Message& m) { return m.role == "user" || m.role == "assistant"; });
  // The empty test is needed on its own because all_of is true for an empty list.
  if (messages.empty() || messages.size() > kMaxMessages || !roles_ok)
    throw Error("A chat requires user and assistant messages (maximum 1,000).");
  std::size_t content = 0;
  for (const auto& m : messages) content += m.content.size();
  if (content > kMaxContentBytes) throw Error("This conversation is too large. Start a new chat.");
}

// A request without a history version skips this limit altogether. With version 1, a text of 5,000
// bytes passes for the other kinds but throws for kTovra, whose limit is 4,800.
void check_history(ProviderKind kind, const ChatRequest& request) {
  if (!request.history_version) return;
  if (*request.history_version != 1) throw Error("Unsupported chat history version.");
  std::string text;
  write_messages(text, request.messages);
  const std::size_t limit = kind == ProviderKind::kTovra ? kMaxLocalHistoryBytes : kMaxHistoryBytes;
  if (text.size() > limit) throw Error("Chat history exceeds the workspace context limit.");
}

void check_historical_tools(ProviderKind kind, const ChatRequest& request) {
  // An absent version compares unequal to 1, so tools in an unversioned request are refused, as
  // they are for Gemini in any version.
  const bool allowed = request.history_version == 1 && kind != ProviderKind::kGemini;
  // One set serves the whole request, so an id repeated in a later message is refused too. Its
  // views point into the request's own strings, which outlive it.
  std::set<std::string_view> ids;
  for (const auto& m : request.messages) {
    if (m.tools.empty()) continue;
    if (!allowed || m.role != "assistant" || m.tools.size() > kMaxToolsPerMessage)
      throw Error("Invalid historical tool exchange.");
    for (const auto& tool : m.tools) {
      if (!valid_identity(tool.name) || !valid_identity(tool.id) || !ids.insert(tool.id).second)
        throw Error("Invalid historical tool identity.");
      // Called only for what it throws on bad arguments or results; the converted value is
      // dropped.
      historical_tool_arguments(tool);
    }
  }
}

json::Value chat_messages(const ChatRequest& request) {
  json::Value list = json::Value::array();
  for (const auto& m : request.messages) list.push_back(chat_message(m));
  return list;
}

// The reasoning and service-tier members of an OpenAI body, by the bundled
// catalog's entry for the model.
void apply_openai_rules(json::Value& body, const ChatRequest& request) {
  // Catalog ids match byte for byte, so the lookup uses a lower-case copy while the body keeps the
  // model as the user gave it. A model the catalog lacks gives null and still passes, as long as
  // it asks for no effort and no speed other than "standard".
  const OpenAIModelMetadata* model = openai_metadata(text::to_lowercase(request.model));
  if (model && model->status == OpenAIModelStatus::retired) throw Error("This model is retired. Choose another model.");
  const auto offers = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  if (request.effort) {
    if (!model || !offers(model->reasoningEfforts, *request.effort)) throw Error("Unsupported reasoning effort.");
    json::Value reasoning = json::Value::object();
    reasoning["effort"] = *request.effort;
    body["reasoning"] = std::move(reasoning);
  }
  if (request.speed) {
    // "standard" is sent as "default" and needs no catalog entry. Other speeds go out under their
    // own names and must be in the model's list.
    if (*request.speed == "standard") {
      body["service_tier"] = "default";
    } else {
      if (!model || !offers(model->speeds, *request.speed)) throw Error("Unsupported speed for this model.");
      body["service_tier"] = *request.speed;
    }
  }
}

}  // namespace

Payload payload(const config::Connection& connection, const ChatRequest& request) {
  const ProviderKind kind = connection.provider;
  // Decision kinds are turned away first, so the switch's default case does not have to deal with
  // them.
  if (config::is_decision_kind(kind)) throw Error("This is a decision model. Use decisions.evaluate instead of chat.");
  if (text::is_blank(request.model)) throw Error("Choose a model before sending.");
  check_messages(request);
  check_history(kind, request);
  check_historical_tools(kind, request);

  json::Value body = json::Value::object();
  switch (kind) {
    case ProviderKind::kOpenai:
      body["model"] = request.model;
      body["instructions"] = SYSTEM_PROMPT;
      body["input"] = chat_messages(request);
      body["stream"] = true;
      body["store"] = false;
      // Runs on the nearly complete body and may throw, in which case the body is discarded with
      // the call.
      apply_openai_rules(body, request);
      return {"responses", std::move(body)};
    case ProviderKind::kAnthropic:
      body["model"] = request.model;
      body["system"] = SYSTEM_PROMPT;
      body["messages"] = chat_messages(request);
      // Anthropic's Messages API requires this member, unlike the other bodies built here, which
      // set no output limit.
      body["max_tokens"] = std::uint64_t(8192);
      body["stream"] = true;
      return {"messages", std::move(body)};
    // This body carries neither the model nor a stream flag, because Gemini's API takes both from
    // the request URL.
    case ProviderKind::kGemini: {
      json::Value part = json::Value::object();
      part["text"] = SYSTEM_PROMPT;
      json::Value instruction = json::Value::object();
      instruction["parts"] = json::Value::array({std::move(part)});
      body["systemInstruction"] = std::move(instruction);
      json::Value contents = json::Value::array();
      for (const auto& m : request.messages) contents.push_back(gemini_content(m));
      body["contents"] = std::move(contents);
      return {"gemini", std::move(body)};
    }
    default:
      body["model"] = request.model;
      // These chat formats have no separate member for the system prompt here, so it goes in as
      // the first message.
      body["messages"] = system_message(chat_messages(request));
      body["stream"] = true;
      return {kind == ProviderKind::kOllama ? "api/chat" : "chat/completions", std::move(body)};
  }
}

json::Value system_message(const json::Value& messages) {
  json::Value system = json::Value::object();
  system["role"] = "system";
  system["content"] = SYSTEM_PROMPT;
  json::Value list = json::Value::array({std::move(system)});
  // Copies the messages behind the system entry, leaving the caller's list as it was.
  for (const auto& m : messages) list.push_back(m);
  return list;
}

json::Value chat_message(const Message& message) {
  json::Value v = json::Value::object();
  v["role"] = message.role;
  v["content"] = message.content;
  return v;
}

json::Value gemini_content(const Message& message) {
  json::Value part = json::Value::object();
  part["text"] = message.content;
  json::Value v = json::Value::object();
  // Gemini calls the assistant's side "model". Any other role becomes "user", which after
  // check_messages can only be "user" itself.
  v["role"] = message.role == "assistant" ? "model" : "user";
  v["parts"] = json::Value::array({std::move(part)});
  return v;
}

// The arguments are parsed just to prove that they form an object, and are passed on as their
// original text. The result is kept in parsed form and may be any JSON value, not only an object.
ToolResult historical_tool_arguments(const HistoricalTool& tool) {
  if (!json::parse(tool.arguments).is_object()) throw Error("Historical tool arguments must be an object.");
  json::Value result = json::parse(tool.result);
  return ToolResult{tool.id, tool.name, tool.arguments, {}, std::move(result), tool.failed};
}

// Keeps the order of the input. One bad entry throws and the whole conversion is lost, and
// repeated ids are not looked for here as they are in check_historical_tools.
std::vector<ToolResult> convert_historical_tools(const std::vector<HistoricalTool>& tools) {
  std::vector<ToolResult> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) out.push_back(historical_tool_arguments(tool));
  return out;
}

}  // namespace tovra::provider
