// The terminal commands that list and install the built-in local models.
#pragma once

#include "main/cli.h"

namespace tovra::main {

// `tovra local-models list|install|serve`.
void cli_local_models(const LocalModels& command);
// `tovra decision-models list|install`.
void cli_decision_models(const DecisionModels& command);

}  // namespace tovra::main
