// The agent-run driver: the order of the steps of one agent run and the
// bookkeeping between model responses and tool results, as a small state
// machine driven one step at a time. It never calls the model or a tool
// itself; the caller does and reports back.
//
//   start ──► next_step: CallModel ──► model_response ──► [resolve_invalid]*
//                 ▲                                              │
//                 └── tool_results ◄── next_step: RunTools ◄─────┘
//   a response without tool calls makes the next step Finished.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "harness/driver/message.h"

namespace tovra::harness::driver {

// The text the driver answers, on the model's behalf, every call of a
// response that also held an invalid call.
inline constexpr std::string_view kSkippedCallText =
    "Tool not executed because another tool call in the same assistant turn was invalid.";

// One tool call of a model response, already checked by the caller.
struct Call {
  std::string id;
  std::string name;
  json::Value arguments;
};

// A call of a run-tools step: one to execute, or one the driver has already
// answered with a text of its own.
struct Execute {
  Call call;
};
struct Answered {
  Call call;
  std::string text;
};
using StepCall = std::variant<Execute, Answered>;

struct Finished {};
struct CallModel {
  std::uint64_t number;  // counted from 1
};
struct RunTools {
  std::vector<StepCall> calls;  // in the order of the response
};
using Step = std::variant<Finished, CallModel, RunTools>;

// A call the driver refuses (its tool was not offered in the step), waiting
// for the caller's answer.
struct PendingInvalid {
  std::optional<std::string> id;
  std::string name;
  std::optional<json::Value> arguments;
};

// The content the model receives for one call: a text, or a JSON value.
struct ToolOutput {
  std::string id;
  std::string name;
  std::variant<std::string, json::Value> content;
};

// One run. Not thread-safe; one owner drives it. Every misuse (a step asked
// for out of order, results that do not match the step) throws tovra::Error
// and leaves the run as it was.
class Run {
 public:
  // Starts a run whose newest message is `prompt`, after `history`, allowing
  // at most `max_model_calls` model calls.
  Run(Message prompt, std::vector<Message> history, std::uint64_t max_model_calls);

  // What to do next. CallModel raises the model-call count; asking for a
  // model call past the limit throws "The run reached its model-call limit."
  Step next_step();

  // The checked tool calls of the model's answer to the last CallModel and
  // the names of the tools offered in that step. No calls: the run is
  // finished. Calls naming a tool not offered become pending invalid calls,
  // in order; then every other call of the response is answered with
  // kSkippedCallText.
  void model_response(std::vector<Call> calls, const std::set<std::string>& offered);

  // The first invalid call still waiting for an answer, or null.
  const PendingInvalid* pending_invalid() const noexcept;
  // Answers the pending invalid call with `answer` (the text the model will
  // receive); the next one, if any, becomes pending.
  void resolve_invalid(std::string answer);

  // The outputs of the last RunTools step, one per call in its order (ids
  // must match).
  void tool_results(std::vector<ToolOutput> outputs);

  // Model calls made so far.
  std::uint64_t model_calls() const noexcept { return model_calls_; }
  // The transcript: history, prompt, then each response and its results.
  const std::vector<Message>& messages() const noexcept { return messages_; }

 private:
  enum class Phase { await_model, await_response, resolving, tools_ready, await_results, finished };

  Phase phase_ = Phase::await_model;
  std::uint64_t max_model_calls_;
  std::uint64_t model_calls_ = 0;
  std::vector<Message> messages_;
  std::vector<StepCall> calls_;            // the calls of the last response
  std::vector<std::size_t> invalid_;       // indices into calls_ still unanswered
  std::optional<PendingInvalid> pending_;  // the view of invalid_.front()
};

}  // namespace tovra::harness::driver
