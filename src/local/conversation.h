// The local form of a conversation: the chat messages that the shim renders
// with the model's own chat template, with template delimiters neutralised
// in every piece of literal text, and the object that keeps them current
// during a chat-harness run on the built-in local connection kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/inference/engine.h"
#include "provider/chat_request.h"
#include "provider/tool_result.h"
#include "support/json.h"

namespace tovra::local {

// One tool call of a model turn: arguments are the text of one JSON object.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// `text` with every "<|" replaced by "＜|" (U+FF1C, then "|"), so that no text
// can open or close a template turn. Nothing else changes; applying it twice
// gives the same text. Pure. Known limit: only "<|...|>" delimiters are
// covered; control tokens spelled otherwise ("[INST]", "</s>", "<tool_call>")
// still reach the template as written.
std::string literal_text(std::string_view text);

// Appends {"role": role, "content": literal_text(text)}; returns `messages`.
json::Value& literal_message(json::Value& messages, std::string_view role, std::string_view text);

// Appends the assistant message {"role", "content", "tool_calls"} of a turn
// that asked for `calls` (consumed), with each call's arguments as literal
// text.
void literal_tool_calls(json::Value& messages, std::string_view text, std::vector<ToolCall> calls);

// Appends {"role": "tool", "content": literal text of `output` as compact
// JSON, "tool_call_id": id}.
void literal_tool_result(json::Value& messages, const json::Value& output, std::string_view id);

// Appends the local form of one earlier message: its text alone when it has
// no tool records; otherwise a tool-call message with empty content, one
// tool message per record, then the text when it is not empty. Throws the
// conversion's error (a record whose arguments are not a JSON object, or
// whose result is not JSON) before appending anything.
void literal_history(json::Value& messages, std::string_view role, const provider::Message& entry);

// {"type": "function", "function": {"name", "description", "parameters"}}
// per definition ({"name", "description", "parameters"}), in order, with
// literal text applied to the description and to every string of the
// schema, keys included.
json::Value literal_tools(const std::vector<json::Value>& definitions);

// One step of the current run after the history.
struct Exchange {
  // A model turn that ended without tool calls: one harness message.
  struct Assistant {
    std::string text;
  };
  // A turn that asked for tools and the results that answered it: two
  // harness messages (the calls and their results).
  struct Tools {
    std::string text;
    std::vector<ToolCall> calls;
    std::vector<provider::ToolResult> results;
  };
  std::variant<Assistant, Tools> step;
};

// The local conversation of one harness run. Used by one thread at a time;
// no locks of its own. Between calls, `messages` is what rebuild() would
// make of `system`, `history` and `exchanges`; the pending fields are never
// rendered.
struct Conversation {
  std::unique_ptr<inference::Engine> engine;
  json::Value messages = json::Value::array();
  std::string pending_text;
  std::vector<ToolCall> pending_calls;
  std::vector<provider::Message> history;
  std::vector<Exchange> exchanges;
  std::string system;
  uint64_t output_limit = 2048;

  // A conversation over `engine` for the system prompt and the request's
  // earlier messages. Accepts only the roles "user" and "assistant"
  // ("Invalid role in Tovra conversation.") and throws the first conversion
  // error of literal_history.
  static Conversation create(std::unique_ptr<inference::Engine> engine, std::string system,
                             std::vector<provider::Message> history);

  // Re-renders everything: the system message (always present), the history,
  // then the exchanges. Sets output_limit to `limit`, or 2048 without one.
  void rebuild(std::string system_text, std::optional<uint64_t> limit);

  // Removes the first `boundary` harness messages (history entries first,
  // then exchanges) and puts a user message holding `summary` in front of
  // the history. Throws "Compaction would split a local tool pair." or
  // "Invalid local compaction boundary." and changes nothing then. Leaves
  // `messages` for the caller's rebuild().
  void compact(uint64_t boundary, std::string summary);

  // Records the answer to the pending tool calls as a Tools exchange and
  // appends its messages. Throws "The local text model does not support
  // image tool results." (nothing changed) when a result carries images.
  void push_tool_results(std::vector<provider::ToolResult> results);
};

}  // namespace tovra::local
