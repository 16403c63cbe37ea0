#include "harness/execute.h"

#include "support/error.h"

namespace tovra::harness {

void execute(Input) { throw Error("Chat runs are not available in this build."); }

}  // namespace tovra::harness
