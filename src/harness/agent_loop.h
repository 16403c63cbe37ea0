// The agent loop of a chat run: model turns and the tool calls they ask for,
// under a model-turn limit, a tool-call budget and a deadline, driven
// through the agent-run driver one step at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/dispatch.h"
#include "harness/driver/message.h"
#include "harness/turn.h"
#include "provider/tool_result.h"
#include "rt/cancel.h"

namespace tovra_harness {

struct Limits {
  std::uint64_t max_turns = 0;       // most model calls of the run
  std::uint64_t max_tool_calls = 0;  // most tool calls of the run
  tovra::rt::Clock::duration deadline{};
};

// What the loop needs of the run's conversation: the harness session and its
// provider turn. One run uses it from one thread.
namespace driver = tovra::harness::driver;

class RunSteps {
 public:
  virtual ~RunSteps() = default;
  // Compacts the conversation when it has outgrown its limit; true when it
  // did.
  virtual bool compact_conversation() = 0;
  // A copy of the message list.
  virtual std::vector<driver::Message> conversation() = 0;
  // Raises the model-call counter by one and returns its new value.
  virtual std::uint64_t next_model_call() = 0;
  // One model turn with the step's tool definitions; the turn's usage
  // collects in `usage` (an empty object on entry). On success the
  // conversation holds the assistant's answer.
  virtual tovra::harness::TurnOutcome provider_turn(const std::vector<tovra::json::Value>& definitions,
                                                    tovra::json::Value& usage) = 0;
  // Records one turn's tool results, in call order, and writes the "delta"
  // of two line feeds after them.
  virtual void record_tool_results(std::vector<tovra::provider::ToolResult> results) = 0;
};

// Runs the loop under `limits.deadline`. Throws tovra::Error with the run's
// failure: "Model-turn limit and deadline must be positive.", "The run
// reached its deadline. Review the activity and send a follow-up to
// continue.", or a failure of the loop; rt::Cancelled when the run is
// abandoned from outside.
void run(RunSteps& steps, const tovra::harness::DispatchContext& tools, const Limits& limits);

// The loop itself, without the deadline. Writes the "activity" event before
// and the "usage" event after every model turn (also after a failed one).
void run_loop(RunSteps& steps, const tovra::harness::DispatchContext& tools, std::uint64_t max_turns,
              std::uint64_t max_tool_calls);

}  // namespace tovra_harness
