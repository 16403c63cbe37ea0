// The tools of a run as the agent-run driver sees them: each reports its
// definition and runs one call with parsed JSON arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tovra::tools {

class Workspace;

// The outcome of one tool call: a tool output (the value the model
// receives), or a tool failure with its message and the value the model
// receives in place of a result.
struct ToolOutcome {
  json::Value output;
  std::optional<std::string> failure;

  bool failed() const noexcept { return failure.has_value(); }
};

// One project tool bound to the run's workspace. Copyable; thread-safe
// (nothing in it changes after construction).
class WorkspaceTool {
 public:
  // A tool built from one definition value: its "name" and "description"
  // strings and its "parameters" value.
  static WorkspaceTool from_definition(std::shared_ptr<const Workspace> workspace, const json::Value& definition);

  // The registry key: the tool name.
  const std::string& key() const noexcept { return name_; }
  const std::string& description() const noexcept { return description_; }
  const json::Value& parameters() const noexcept { return parameters_; }
  // {"name", "description", "parameters"} in that order.
  json::Value definition() const;

  // Runs the tool. An error of the tool becomes a failure whose message is
  // the error's own message (no causes) and whose model output is
  // {"error": message}; a run_command result that did not exit with 0, or
  // timed out, becomes the failure "The command did not complete
  // successfully." with the whole result as model output. Lets
  // rt::Cancelled through.
  ToolOutcome call(json::Value arguments) const;

 private:
  std::shared_ptr<const Workspace> workspace_;
  std::string name_, description_;
  json::Value parameters_;
};

// The tools of a run, in definition order, found by name.
class ToolRegistry {
 public:
  ToolRegistry() = default;
  explicit ToolRegistry(std::vector<WorkspaceTool> tools) : tools_(std::move(tools)) {}

  const std::vector<WorkspaceTool>& tools() const noexcept { return tools_; }
  // The tool named `name`, or nullptr.
  const WorkspaceTool* find(std::string_view name) const noexcept;
  // Every tool's definition, in order.
  std::vector<json::Value> definitions() const;

 private:
  std::vector<WorkspaceTool> tools_;
};

}  // namespace tovra::tools
