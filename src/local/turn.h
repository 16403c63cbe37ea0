// One model turn of the chat harness on the built-in local connection kind.
#pragma once

#include <functional>
#include <vector>

#include "local/conversation.h"
#include "support/json.h"

namespace tovra::local {

// Receives one harness event object per call.
using EventSink = std::function<void(const json::Value& event)>;

// Loads the run's model on first use, sends the whole conversation with
// `definitions` ({"name", "description", "parameters"}; possibly none) to
// the shim's chat call, passes every streamed event to `sink` unchanged and
// then one {"type":"usage","usage":{input_tokens, output_tokens,
// total_tokens}} event, checks the calls the model asked for and records
// the turn. Returns the calls in the model's order (arguments as compact
// JSON object text), or nothing when the turn ended with an answer, which
// is then appended to the conversation; with calls, the pending fields hold
// the turn until push_tool_results.
//
// Throws the engine's load error, "Unknown Tovra local model: {id}", "The
// local inference worker disconnected", the shim's and native errors
// unchanged, "The local model stopped before completing the turn (length).
// No tools were executed.", "Missing local tool name", "The local model
// requested an unavailable tool.", "Incomplete local tool arguments" (over
// the reader's error), "Local tool arguments must be a JSON object." or "The
// local model repeated a tool call ID."; a failed turn leaves the
// conversation as it was. Cancellable: the run is abandoned and the shim
// stops at its next test.
// {"type":"usage","usage":{"input_tokens","output_tokens","total_tokens"}}
// of a final result: the two counts copied as they are (null when absent),
// the total adding each only when it is a non-negative integer.
json::Value usage_event(const json::Value& result);

// The checked tool calls of a final result's "tool_calls" (none when it is
// absent, not an array or empty): a string name offered by `definitions`,
// object arguments (given as an object or as the JSON text of one), the
// model's id or a new random UUID, no id twice. Throws the first failure
// with the messages of run_turn.
std::vector<ToolCall> read_tool_calls(const json::Value& result, const std::vector<json::Value>& definitions);

std::vector<ToolCall> run_turn(Conversation& conversation, const std::vector<json::Value>& definitions,
                               const EventSink& sink);

}  // namespace tovra::local
