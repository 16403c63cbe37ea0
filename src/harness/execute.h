// The chat run of the harness child.
#pragma once

#include "harness/input.h"

namespace tovra::harness {

// Runs one chat run to its end, writing its progress events with emit().
// Throws tovra::Error with the run's failure; rt::Cancelled when aborted.
void execute(Input input);

}  // namespace tovra::harness
