// The chat run of the harness child: its checks, its system prompt and
// tools, and the agent loop under the run's deadline.
#pragma once

#include <chrono>
#include <string>

#include "harness/compaction/compaction.h"
#include "harness/dispatch.h"
#include "harness/input.h"
#include "harness/session.h"
#include "local/models/store.h"
#include "rt/cancel.h"
#include "support/json.h"

namespace tovra::harness {

// The run's whole time; its message is the run's failure when it passes.
inline constexpr std::chrono::seconds kRunDeadline{600};
inline constexpr std::uint64_t kMaxToolCalls = 64;

// The options of a run. The harness always runs with the defaults; nothing
// in the input changes them.
struct RunOptions {
  // The compaction settings; none would mean no compaction.
  std::optional<compaction::Compaction> compaction = compaction::Compaction{};
  // The largest request body a native turn may send; none means
  // native::Session::kDefaultRequestLimit.
  std::optional<std::uint64_t> request_limit;
  OutputLimit output_limit;
  // The local model store of the built-in kind; none means the configured one.
  std::optional<local::models::ModelStore> model_store;
  // Extra provider request parameters merged into a native request body.
  std::optional<json::Value> provider_parameters;
};

// Runs one chat run to its end, writing its progress events with emit(): the
// project folder attached and its tools registered, the system prompt
// chosen, the connection checked against the request, then run() under
// `deadline` ("The run reached its 10-minute deadline. Review the activity
// and send a follow-up to continue."). Throws tovra::Error with the run's
// failure; rt::Cancelled when abandoned from outside.
void execute(Input input, rt::Clock::duration deadline = kRunDeadline);

// The system prompt of a run with a project folder: the project prompt with
// the folder and the turn limit, then the project's guidance (when there is
// any) after its header.
std::string project_prompt(const tools::Workspace& workspace, std::uint64_t max_turns);

// The checks of the connection against the request, in order: the
// connection's own validation, "Choose an LLM provider for chat.", "The
// selected connection does not match the harness request."
void check_connection(const Input& input);

// The run itself after execute's checks: the connection checked again, the
// conversation backend, the options' checks ("Output limit must be
// positive.", "Request byte limit must be positive.", "Local models do not
// accept remote provider parameters.", the compaction settings' own), the
// Session configured with the system prompt and the output option, and the
// agent loop with the run's limits.
void run(const Input& input, const std::string& system_prompt, const DispatchContext& tools,
         const RunOptions& options = {});

}  // namespace tovra::harness
