// The decision-harness role (tovra-decision-harness).
#pragma once

namespace tovra::entrypoints::decision {

// Runs the role. Returns when the process should end with status 0; ends the
// process itself in its other outcomes.
void run(int argc, char** argv);

}  // namespace tovra::entrypoints::decision
