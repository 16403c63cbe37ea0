// The work of the decision-harness child.
#pragma once

#include "decision/harness_input.h"
#include "decision/response.h"

namespace tovra::decision::harness {

// Evaluates a validated input with the backend it names. Throws
// tovra::Error with the evaluation's failure; rt::Cancelled when aborted.
DecisionResponse run_evaluation(HarnessInput input);

// Serves the resident decision session on standard input and output.
// Returns when the session closed normally; throws tovra::Error when it
// cannot go on.
void run_resident();

}  // namespace tovra::decision::harness
