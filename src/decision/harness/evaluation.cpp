#include "decision/harness/evaluation.h"

#include "support/error.h"

namespace tovra::decision::harness {

DecisionResponse run_evaluation(HarnessInput) {
  throw Error("Decision evaluation is not available in this build.");
}

void run_resident() { throw Error("Resident decision sessions are not available in this build."); }

}  // namespace tovra::decision::harness
