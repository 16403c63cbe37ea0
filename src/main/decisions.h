// The agent method `decisions.evaluate` and the terminal command that sends
// it: a decision request handed to a decision harness child.
#pragma once

#include "main/cli.h"
#include "support/json.h"

namespace tovra::main {

// `decisions.evaluate`: with a text `connectionId`, the saved connection's
// kind picks the backend (local models, Quov or OpenAI Decisions; any other
// kind is "Choose a decision-model connection.") after the request's model
// has passed that backend's check; otherwise the whole params are the
// harness input. Runs the input in "tovra-decision-harness" beside this
// executable and returns the response as JSON. Throws tovra::Error with the
// first failure; cancellable (the child is then told through its input).
json::Value evaluate_decision(const json::Value& params);

// `tovra decide`: reads the request (a file, or standard input for "-"),
// evaluates it through the agent's own method and prints the response as
// pretty JSON. Throws tovra::Error.
void cli_decide(const Decide& command);

}  // namespace tovra::main
