// The tool calls of a model turn as the parent sees them: a "tool_start" and
// a "tool_end" event around each call, the call run through the run's tool
// registry or answered at once when no registered tool has its name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/tool_result.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace tovra::harness {

// One tool call of a model turn: ids and names as the model gave them, the
// arguments as the raw JSON text it produced.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// What every call of a run shares. Without a project folder there is no
// workspace and no registry, and the run offers no tools.
struct DispatchContext {
  std::shared_ptr<const tools::Workspace> workspace;
  std::optional<tools::ToolRegistry> registry;
  // True when the request carries historyVersion 1: the events then carry
  // the full texts for the app's history.
  bool history = false;
};

// "Read README.md", "Run make test", "List list_files": the label of the
// tool's name and the arguments' "path" (else "command") string, else the
// name; bounded to 200 bytes.
std::string tool_summary(std::string_view name, std::string_view arguments);

// Writes "tool_start", runs the call through the registry (which must hold a
// tool of its name), writes "tool_end" and returns the result: the tool's
// value, failed when the tool failed. A tool's own failure is a result, not
// an error; rt::Cancelled passes through (the "tool_start" then has no
// "tool_end").
provider::ToolResult dispatch_tool_call(const DispatchContext& context, const ToolCall& call);

// Answers a call naming no registered tool with {"error":"Unknown tool:
// NAME"}, writing its two events and running nothing. Throws "The model
// requested project tools without an attached project folder." (writing
// nothing) when the run has no project folder.
provider::ToolResult reject_tool_calls(const DispatchContext& context, const ToolCall& call);

class Session;

// Records one turn's tool results, in call order, in the run's Session and
// then writes the "delta" event of two line feeds that follows a turn's tool
// calls. Throws the Session's error, writing nothing.
void record_tool_results(Session& session, const std::vector<provider::ToolResult>& results);

}  // namespace tovra::harness
