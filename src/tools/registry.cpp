/*
 * Turns the tool definitions into callable objects that share ownership of one Workspace.
 * Workspace::register_tools makes a WorkspaceTool from each definition; once found in the
 * ToolRegistry, a tool's call() hands its stored name and the arguments to Workspace::execute and
 * turns the result, or a thrown Error, into a ToolOutcome.
 */
#include "tools/registry.h"

#include "support/error.h"
#include "tools/definitions.h"
#include "tools/workspace.h"

namespace tovra::tools {

WorkspaceTool WorkspaceTool::from_definition(std::shared_ptr<const Workspace> workspace,
                                             const json::Value& definition) {
  WorkspaceTool tool;
  tool.workspace_ = std::move(workspace);
  tool.name_ = definition.at("name").get<std::string>();
  tool.description_ = definition.at("description").get<std::string>();
  tool.parameters_ = definition.at("parameters");
  return tool;
}

json::Value WorkspaceTool::definition() const {
  json::Value out = json::Value::object();
  out["name"] = name_;
  out["description"] = description_;
  out["parameters"] = parameters_;
  return out;
}

namespace {

// A command succeeded only when it exited with 0 within its time limit.
bool command_succeeded(const json::Value& result) {
  // A missing exit_code counts as failure but a missing timed_out does not: exit_code 0 alone
  // succeeds, while exit_code 0 with timed_out true fails.
  const auto timed_out = result.find("timed_out");
  if (timed_out != result.end() && timed_out->is_boolean() && timed_out->get<bool>()) return false;
  const auto code = result.find("exit_code");
  return code != result.end() && code->is_number_integer() && code->get<std::int64_t>() == 0;
}

}  // namespace

ToolOutcome WorkspaceTool::call(json::Value arguments) const {
  json::Value result;
  // Only Error becomes an outcome, its message serving as both output and error; other exceptions
  // reach the caller.
  try {
    result = workspace_->execute(name_, std::move(arguments));
  } catch (const Error& e) {
    json::Value output = json::Value::object();
    output["error"] = e.message();
    return ToolOutcome{std::move(output), e.message()};
  }
  // The full result stays in the outcome beside the error, so a command exiting with 1 still
  // delivers its result.
  if (name_ == "run_command" && !command_succeeded(result))
    return ToolOutcome{std::move(result), std::string("The command did not complete successfully.")};
  return ToolOutcome{std::move(result), std::nullopt};
}

// The pointer refers into tools_, so it must not outlive the registry.
const WorkspaceTool* ToolRegistry::find(std::string_view name) const noexcept {
  for (const auto& tool : tools_)
    if (tool.key() == name) return &tool;
  return nullptr;
}

std::vector<json::Value> ToolRegistry::definitions() const {
  std::vector<json::Value> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) out.push_back(tool.definition());
  return out;
}

ToolRegistry Workspace::register_tools(std::shared_ptr<const Workspace> workspace) {
  std::vector<WorkspaceTool> tools;
  for (const auto& definition : definitions()) tools.push_back(WorkspaceTool::from_definition(workspace, definition));
  return ToolRegistry(std::move(tools));
}

}  // namespace tovra::tools
