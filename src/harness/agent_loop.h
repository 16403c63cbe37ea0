// The agent loop of a chat run: model turns and the tool calls they ask for,
// under a model-turn limit, a tool-call budget and a deadline, driven
// through the agent-run driver one step at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/dispatch.h"
#include "harness/driver/message.h"
#include "harness/session.h"
#include "harness/turn.h"
#include "provider/tool_result.h"
#include "rt/cancel.h"

namespace tovra_harness {

struct Limits {
  std::uint64_t max_turns = 0;       // most model calls of the run
  std::uint64_t max_tool_calls = 0;  // most tool calls of the run
  tovra::rt::Clock::duration deadline{};
};

namespace driver = tovra::harness::driver;

// Runs the loop under `limits.deadline`. Throws tovra::Error with the run's
// failure: "Model-turn limit and deadline must be positive.", "The run
// reached its deadline. Review the activity and send a follow-up to
// continue.", or a failure of the loop; rt::Cancelled when the run is
// abandoned from outside.
void run(tovra::harness::Session& session, const tovra::harness::DispatchContext& tools, const Limits& limits);

// The loop itself, without the deadline: before every model turn the
// Session compacts itself when it has outgrown its limit, and the
// "activity" event is written; the "usage" event follows every turn (also a
// failed one).
void run_loop(tovra::harness::Session& session, const tovra::harness::DispatchContext& tools, std::uint64_t max_turns,
              std::uint64_t max_tool_calls);

}  // namespace tovra_harness
