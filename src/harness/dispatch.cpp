/*
 * Wraps a tool call in a start and an end event that share a fresh event id, and hands back a
 * result carrying the call's own id, name and arguments. dispatch_tool_call runs the call through
 * the registry, while reject_tool_calls builds an error value and runs nothing. Once a turn's
 * calls have their results, record_tool_results passes them to the Session as one batch. The
 * DispatchContext supplies the tools and decides whether events also carry full texts.
 */
#include "harness/dispatch.h"

#include "harness/session.h"
#include "rt/harness_events.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/uuid.h"

namespace tovra::harness {

namespace {

// The first three are limits for tools::bounded; kHistoryBound is instead an all-or-nothing size
// check in history_details.
constexpr std::size_t kSummaryBound = 200;
constexpr std::size_t kDetailsBound = 8'192;
constexpr std::size_t kResultBound = 32'768;
constexpr std::size_t kHistoryBound = 131'072;

std::string_view label(std::string_view name) {
  if (name == "list_files") return "List";
  if (name == "read_file") return "Read";
  if (name == "create_file") return "Create";
  if (name == "edit_file") return "Edit";
  if (name == "run_command") return "Run";
  return "Call";
}

// The full text for the app's history, or null.
json::Value history_details(bool history, const std::string& text) {
  // A text over the limit is left out, not cut: 131,072 bytes go in whole, 131,073 give null.
  if (history && text.size() <= kHistoryBound) return text;
  return nullptr;
}

// Works on the raw argument text, so arguments that are not valid JSON can still be shown.
void emit_start(const DispatchContext& context, const std::string& event_id, const ToolCall& call,
                std::string summary) {
  json::Value e = json::Value::object();
  e["type"] = "tool_start";
  e["toolCallId"] = event_id;
  e["name"] = call.name;
  e["summary"] = std::move(summary);
  e["details"] = tools::bounded(call.arguments, kDetailsBound);
  e["historyDetails"] = history_details(context.history, call.arguments);
  emit(std::move(e));
}

void emit_end(const DispatchContext& context, const std::string& event_id, const ToolCall& call, bool success,
              const json::Value& result) {
  // Serialized once, so the bounded details and the history text come from the same string.
  const std::string text = json::dump(result);
  json::Value e = json::Value::object();
  e["type"] = "tool_end";
  e["toolCallId"] = event_id;
  e["name"] = call.name;
  e["success"] = success;
  e["details"] = tools::bounded(text, kResultBound);
  e["historyDetails"] = history_details(context.history, text);
  emit(std::move(e));
}

provider::ToolResult result_of(const ToolCall& call, json::Value value, bool failed) {
  return provider::ToolResult{call.id, call.name, call.arguments, {}, std::move(value), failed};
}

}  // namespace

std::string tool_summary(std::string_view name, std::string_view arguments) {
  std::string subject(name);
  try {
    const json::Value args = json::parse(arguments);
    // "path" wins over "command" when both are strings; a "path" of another type is passed over.
    // For read_file, {"path":"README.md"} gives "Read README.md", while {} gives "Read read_file".
    for (const char* key : {"path", "command"}) {
      auto it = args.find(key);  // end() for a value that is not an object
      if (it != args.end() && it->is_string()) {
        subject = it->get<std::string>();
        break;
      }
    }
  } catch (const Error&) {
    // Arguments that are not JSON name the tool instead.
  }
  std::string summary(label(name));
  summary += ' ';
  summary += subject;
  return tools::bounded(summary, kSummaryBound);
}

// The caller must make sure the registry holds the tool and the arguments are valid JSON: both are
// checked after "tool_start" is written, and either failure throws without a "tool_end".
provider::ToolResult dispatch_tool_call(const DispatchContext& context, const ToolCall& call) {
  const std::string event_id = Uuid::random_v4().to_string();
  emit_start(context, event_id, call, tool_summary(call.name, call.arguments));
  const tools::WorkspaceTool* tool = context.registry ? context.registry->find(call.name) : nullptr;
  if (!tool) throw Error("Unknown tool: " + call.name);
  tools::ToolOutcome outcome = tool->call(json::parse(call.arguments));
  // The status and the end event are taken from `outcome` before its output is moved into the
  // result.
  const bool success = !outcome.failed();
  emit_end(context, event_id, call, success, outcome.output);
  return result_of(call, std::move(outcome.output), !success);
}

// The workspace check precedes the first event. The model gets the same error value that the end
// event shows, marked as failed.
provider::ToolResult reject_tool_calls(const DispatchContext& context, const ToolCall& call) {
  if (!context.workspace) throw Error("The model requested project tools without an attached project folder.");
  const std::string event_id = Uuid::random_v4().to_string();
  json::Value value = json::Value::object();
  value["error"] = "Unknown tool: " + call.name;
  emit_start(context, event_id, call, "Unavailable tool");
  emit_end(context, event_id, call, false, value);
  return result_of(call, std::move(value), true);
}

void record_tool_results(Session& session, const std::vector<provider::ToolResult>& results) {
  // Comes first, so results the Session refuses are not followed by a delta.
  session.results(results);
  json::Value e = json::Value::object();
  e["type"] = "delta";
  e["text"] = "\n\n";
  emit(std::move(e));
}

}  // namespace tovra::harness
