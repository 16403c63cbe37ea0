// The decision-harness role (tovra-decision-harness).
#pragma once

#include "cmdline/cmdline.h"

namespace tovra::entrypoints::decision {

struct Cli {
  // The decision-harness grammar: `evaluate` or `resident`.
  static cmdline::Command command();
  // True for `resident`, false for `evaluate`; help, version and errors end
  // the process.
  static bool parse(int argc, char** argv);
};

// Runs the role. Returns when the process should end with status 0; ends the
// process itself in its other outcomes.
void run(int argc, char** argv);

}  // namespace tovra::entrypoints::decision
