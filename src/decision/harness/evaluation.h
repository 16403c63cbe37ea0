// The one-shot work of the decision-harness child.
#pragma once

#include <memory>

#include "decision/harness_input.h"
#include "decision/model.h"
#include "decision/response.h"

namespace tovra::decision::harness {

// The default endpoints of the hosted services.
extern const char* const kDefaultQuovEndpoint;
extern const char* const kDefaultOpenaiEndpoint;

// Builds the backend the input names: Quov or OpenAI Decisions with the
// input's endpoint or the service's default ("Quov requires an API key." /
// "OpenAI Decisions requires an API key." without a key, then the
// constructor's own errors), or the local engine over the input's model
// store ("Local decision models do not use an API key.", "Local decisions
// require an explicit modelStore.", the store's error).
std::unique_ptr<DecisionModel> backend_for(const HarnessInput& input);

// Builds the backend, validates the request, evaluates it and checks the
// response against the request. Throws tovra::Error with the first
// failure; rt::Cancelled when the calling scope is stopped (a hosted
// exchange is then dropped; a local worker runs on unobserved).
DecisionResponse run_evaluation(HarnessInput input);

}  // namespace tovra::decision::harness
