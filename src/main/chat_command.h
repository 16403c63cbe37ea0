// `tovra chat`: one chat with a saved connection, run in the chat harness
// child, the answer streamed to the terminal.
#pragma once

#include <optional>
#include <string>

#include "main/cli.h"
#include "provider/chat_request.h"
#include "support/json.h"

namespace tovra::main {

// Runs the chat command: the connection (default without a selector), the
// model, the prompt, the project folder, then the run. Prints the answer's
// deltas to standard output as they come, "[name] summary" on standard
// error for each tool call, and a final newline after a successful run.
// Throws tovra::Error with the first failure ("Pass --model with a model ID
// from `tovra models`.", "Could not read the prompt.", "Enter a prompt.",
// "Could not open the project folder.", the run's own failures, the
// system's text when the answer or its newline cannot be written; the run
// is stopped then).
void cli_chat(const Chat& args);

// The `prompt` field when given, else all of standard input as UTF-8 text.
// Throws tovra::Error on a read or UTF-8 failure.
std::string read_prompt(const std::optional<std::string>& prompt);

// Absent stays absent; a path is made canonical (relative to the current
// folder, every link resolved, it must exist) and returned as text with
// bytes that are not UTF-8 replaced by U+FFFD. Throws "Could not open the
// project folder." with the system error as cause. A file passes too.
std::optional<std::string> open_project_folder(const std::optional<std::string>& project);

// What the terminal shows for one harness progress event: a delta's text on
// standard output (flushed at once), "[name] summary" and a newline on
// standard error for a tool_start; nothing for the rest. On a stream that
// is a terminal, control characters but newline and tab are shown as
// escapes (text::escape_controls); elsewhere the bytes go out unchanged.
// Throws tovra::Error with the system's text when a delta cannot be written
// in full.
void print_chat_event(const json::Value& event);

}  // namespace tovra::main
