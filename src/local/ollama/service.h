// Managed mode: the app supervises which models the loopback server runs,
// with one command per line on standard input ({"action":"start"|"stop"|
// "deny","modelId":M}, or ["start", M]) and status lines on standard output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/ollama/api.h"
#include "local/ollama/generation.h"

namespace tovra::local::ollama {

// One command line.
struct Control {
  std::string action;
  std::string model_id;
};

// Reads one command line: exactly the keys "action" and "modelId" (both
// text) or the two-element array form. Throws "Invalid model service
// command" with the reader's error as its cause.
Control parse_control(std::string_view line);

// Runs the command loop until standard input ends (success, after aborting
// and awaiting every start and stop task) or a fatal fault: a line that is
// too long, incomplete or not UTF-8, "Invalid model service command",
// "Unknown model service command", or a start or stop task that ended
// abnormally. Owns standard input (switched to non-blocking, its flags
// restored at the end). Cancellable: aborting it aborts every task it runs.
void run_model_service(const std::shared_ptr<ManagedState>& managed, const std::shared_ptr<const RuntimeStorage>& storage,
                       const Backend& backend);

// Loads and registers `model_id` unless it runs, writes "running" or
// "failed" (with the whole error chain), and answers a pending load request
// for it. Returns the model id.
std::string start_model(const std::shared_ptr<ManagedState>& managed, const std::string& model_id,
                        const std::shared_ptr<const RuntimeStorage>& storage, const Backend& backend);

// Removes and drops the engine of `model_id` (if any) and writes "stopped".
// Returns the model id.
std::string stop_model(const std::string& model_id, const Backend& backend);

// Completes the pending load request if it is for `model_id` (exact bytes)
// with `outcome` (nothing: the model runs); otherwise changes nothing.
void answer_load_request(ManagedState& managed, std::string_view model_id, std::optional<std::string> outcome);

}  // namespace tovra::local::ollama
