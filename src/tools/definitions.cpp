/*
 * Builds the JSON schemas that tell the model which project tools exist and what arguments they
 * take. definitions() prepares a few schema fragments, copies them into one property map per tool,
 * and passes each map with its required keys to definition(), which adds the common wrapping. The
 * tool names must equal the strings Workspace::execute compares, and the file tools' property keys
 * must equal the fields their argument records read, so both sides change together.
 */
#include "tools/definitions.h"

#include <string>

namespace tovra::tools {

namespace {

json::Value object() { return json::Value::object(); }

}  // namespace

json::Value definition(std::string_view name, std::string_view description, json::Value properties,
                       json::Value required) {
  json::Value parameters = object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  // The argument readers of the file tools reject unknown keys too, so a property added here
  // without a matching field there makes calls that use it fail.
  parameters["additionalProperties"] = false;
  json::Value out = object();
  out["name"] = std::string(name);
  out["description"] = std::string(description);
  out["parameters"] = std::move(parameters);
  return out;
}

std::vector<json::Value> definitions() {
  // These fragments are copied, not moved, into the maps below because later tools use them again;
  // each map is moved, being used once.
  json::Value text = object();
  text["type"] = "string";
  json::Value tool_path = object();
  tool_path["type"] = "string";
  tool_path["description"] =
      "Path relative to the attached project folder. Use '.' for the project root, or e.g. 'src/main.rs' for a "
      "file. Absolute paths, '..', and '.git' are not allowed.";
  // Sets a lower bound only: a max_lines of 1001 fits this schema, and read_file refuses it when
  // the call runs.
  json::Value positive = object();
  positive["type"] = "integer";
  positive["minimum"] = 1;

  std::vector<json::Value> out;

  json::Value list = object();
  list["path"] = tool_path;
  // Zero-based, unlike start_line, so it needs its own minimum. With pages of 200 entries, a
  // folder of 450 is read with offsets 0, 200 and 400; an omitted offset counts as 0.
  list["offset"] = object();
  list["offset"]["type"] = "integer";
  list["offset"]["minimum"] = 0;
  out.push_back(definition("list_files",
                           "List one project directory, sorted by name. Use path '.' to list the attached folder. "
                           "Use offset to page through large directories. Symlinks are labeled; .git is excluded.",
                           std::move(list), json::Value::array({"path"})));

  json::Value read = object();
  read["path"] = tool_path;
  read["start_line"] = positive;
  read["max_lines"] = positive;
  out.push_back(definition("read_file",
                           "Read a UTF-8 project file with display-only line numbers. The 'N: ' prefixes are not "
                           "file content; omit them when editing. start_line is one-based; max_lines defaults to 200 "
                           "(maximum 1000). Read files before editing; output and file size are bounded.",
                           std::move(read), json::Value::array({"path"})));

  json::Value create = object();
  create["path"] = tool_path;
  create["content"] = text;
  out.push_back(definition("create_file",
                           "Create a new UTF-8 file without overwriting an existing file. The parent directory must "
                           "exist; use run_command to create directories. Maximum 512 KiB.",
                           std::move(create), json::Value::array({"path", "content"})));

  json::Value edit = object();
  edit["path"] = tool_path;
  // The schema admits an empty old_text, which edit_file refuses at run time. An empty new_text is
  // accepted and deletes the matched text.
  edit["old_text"] = text;
  edit["new_text"] = text;
  out.push_back(definition("edit_file",
                           "Atomically replace exactly one occurrence of old_text in an existing UTF-8 file. Read "
                           "first and include enough context for a unique match. Use literal file text without "
                           "read_file's display-only line-number prefixes in old_text and new_text. An empty or "
                           "ambiguous old_text fails without writing.",
                           std::move(edit), json::Value::array({"path", "old_text", "new_text"})));

  json::Value command = object();
  command["command"] = text;
  command["working_directory"] = tool_path;
  // The upper limit also stands in the description below; keep the two in step.
  command["timeout_seconds"] = object();
  command["timeout_seconds"]["type"] = "integer";
  command["timeout_seconds"]["minimum"] = 1;
  command["timeout_seconds"]["maximum"] = 120;
  out.push_back(definition("run_command",
                           "Run a noninteractive /bin/bash command in the project, with optional relative working "
                           "directory. Commands run with the user's permissions, not in an OS sandbox. Use only for "
                           "the user's task; do not access unrelated files or secrets. Timeout defaults to 30 "
                           "seconds, maximum 120. Output is capped; background processes are terminated when the "
                           "command finishes. No interactive stdin.",
                           std::move(command), json::Value::array({"command"})));
  return out;
}

}  // namespace tovra::tools
