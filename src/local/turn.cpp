/*
 * Sends the conversation to the local model, drains the run's messages up to the final result, and
 * turns that result into either checked tool calls or a finished answer. The tool definitions
 * serve twice: they go out with the request, and the returned calls are checked against them. The
 * conversation's messages, exchanges and pending fields are written only after those checks, which
 * is how a refused result leaves them unchanged.
 */
#include "local/turn.h"

#include "local/models/catalog.h"
#include "local/native/native.h"
#include "support/json_write.h"
#include "support/uuid.h"

namespace tovra::local {

json::Value usage_event(const json::Value& result) {
  auto count = [&](const char* key) {
    auto it = result.find(key);
    return it == result.end() ? json::Value() : *it;
  };
  json::Value input = count("input_tokens"), output = count("output_tokens");
  // A non-negative count may be stored as a signed or an unsigned integer, so both are tested.
  // Anything else adds 0: input 120 with an absent output gives a total of 120, while
  // output_tokens stays null.
  auto counted = [](const json::Value& v) -> uint64_t {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
    return 0;
  };
  json::Value usage = json::Value::object();
  usage["input_tokens"] = input;
  usage["output_tokens"] = output;
  usage["total_tokens"] = counted(input) + counted(output);
  json::Value event = json::Value::object();
  event["type"] = "usage";
  event["usage"] = std::move(usage);
  return event;
}

namespace {

ToolCall check_call(const json::Value& call, const std::vector<json::Value>& definitions) {
  // Whatever is missing reads as this null, so absent members and members of the wrong type meet
  // the same checks below.
  static const json::Value kNull;
  const json::Value& function = call.is_object() && call.contains("function") ? call.at("function") : kNull;
  auto member = [&](const json::Value& v, const char* key) -> const json::Value& {
    if (!v.is_object()) return kNull;
    auto it = v.find(key);
    return it == v.end() ? kNull : *it;
  };
  const json::Value& name = member(function, "name");
  if (!name.is_string()) throw Error("Missing local tool name");
  // With no definitions this stays false, and every call is refused.
  bool offered = false;
  for (const auto& d : definitions) offered = offered || (d.contains("name") && d.at("name") == name);
  if (!offered) throw Error("The local model requested an unavailable tool.");

  const json::Value& given = member(function, "arguments");
  // Stays null when the arguments are neither object nor text, and so fails the object test below,
  // as does text such as "[1,2]" that parses to something else.
  json::Value arguments;
  if (given.is_object()) {
    arguments = given;
  } else if (given.is_string()) {
    try {
      arguments = json::parse(given.get<std::string>());
    } catch (const Error& e) {
      throw e.context("Incomplete local tool arguments");
    }
  }
  if (!arguments.is_object()) throw Error("Local tool arguments must be a JSON object.");

  const json::Value& id = member(call, "id");
  ToolCall out;
  // An empty id is replaced too: two calls that both carry "" get different UUIDs instead of being
  // refused as repeated.
  out.id = id.is_string() && !id.get<std::string>().empty() ? id.get<std::string>() : Uuid::random_v4().to_string();
  out.name = name.get<std::string>();
  out.arguments = json::dump(arguments);
  return out;
}

}  // namespace

std::vector<ToolCall> read_tool_calls(const json::Value& result, const std::vector<json::Value>& definitions) {
  std::vector<ToolCall> calls;
  auto listed = result.find("tool_calls");
  if (listed == result.end() || !listed->is_array()) return calls;
  for (const auto& c : *listed) {
    // One bad call discards the whole list, valid earlier calls included, so the caller gets all
    // of them or none.
    ToolCall call = check_call(c, definitions);
    for (const auto& earlier : calls) {
      if (earlier.id == call.id) throw Error("The local model repeated a tool call ID.");
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<ToolCall> run_turn(Conversation& conversation, const std::vector<json::Value>& definitions,
                               const EventSink& sink) {
  json::Value tools = literal_tools(definitions);
  std::shared_ptr<native::Model> model = conversation.engine->model();
  const models::Manifest& manifest = models::manifest(conversation.engine->model_id());

  json::Value request = json::Value::object();
  request["messages"] = conversation.messages;
  request["tools"] = std::move(tools);
  request["limit"] = conversation.output_limit;
  request["disable_thinking"] = manifest.disable_thinking;

  native::ChatRun run(std::move(model), request);
  json::Value result;
  for (;;) {
    std::optional<native::RunMessage> m = run.next();
    // The messages ended before a final result, so there is nothing to build a turn from.
    if (!m) throw Error("The local inference worker disconnected");
    if (auto* e = std::get_if<native::RunMessage::Event>(&m->item)) {
      sink(e->value);
      continue;
    }
    result = native::final_result(std::get<native::RunMessage::Final>(m->item));
    break;
  }

  // Sent before the checks below, so a turn that fails in them has still reported its tokens.
  sink(usage_event(result));
  auto truncated = result.find("truncated");
  // Tested before the calls are read, so no call from a cut-off result reaches the caller. A
  // missing or non-boolean flag counts as not truncated.
  if (truncated != result.end() && truncated->is_boolean() && truncated->get<bool>()) {
    throw Error("The local model stopped before completing the turn (length). No tools were executed.");
  }
  auto content = result.find("content");
  // Missing or null content becomes empty text, not an error; without calls it is recorded as an
  // empty answer.
  std::string text = content != result.end() && content->is_string() ? content->get<std::string>() : "";

  std::vector<ToolCall> calls = read_tool_calls(result, definitions);
  if (!calls.empty()) {
    conversation.pending_text = std::move(text);
    // Copied, not moved, because the same calls are also returned. The message list stays as it is
    // in this branch.
    conversation.pending_calls = calls;
    return calls;
  }
  // The answer goes into both records; messages is the one the next request sends. The text is
  // copied here because the next line still needs it.
  conversation.exchanges.push_back(Exchange{Exchange::Assistant{text}});
  literal_message(conversation.messages, "assistant", text);
  return calls;
}

}  // namespace tovra::local
