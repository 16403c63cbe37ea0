/*
 * Turns one input into a checked response: the variant it holds picks a hosted or local backend,
 * the key or model store is tested before that backend is built, and the result is matched against
 * the request before it is returned.
 */
#include "decision/harness/evaluation.h"

#include "decision/local/mevaro.h"
#include "decision/openai/client.h"
#include "decision/quov.h"
#include "support/error.h"

namespace tovra::decision::harness {

const char* const kDefaultQuovEndpoint = "https://api.velquist.com/v1/unoform";
const char* const kDefaultOpenaiEndpoint = "https://api.openai.com/v1/decisions";

std::unique_ptr<DecisionModel> backend_for(const HarnessInput& input) {
  if (const auto* quov = std::get_if<HarnessBackend::Quov>(&input.backend.kind)) {
    if (!input.api_key) throw Error("Quov requires an API key.");
    return std::make_unique<Quov>(Quov::with_endpoint(*input.api_key, quov->endpoint.value_or(kDefaultQuovEndpoint)));
  }
  if (const auto* openai = std::get_if<HarnessBackend::Openai>(&input.backend.kind)) {
    if (!input.api_key) throw Error("OpenAI Decisions requires an API key.");
    return std::make_unique<openai::OpenAI>(
        openai::OpenAI::with_endpoint(*input.api_key, openai->endpoint.value_or(kDefaultOpenaiEndpoint)));
  }
  // Presence is tested, not content, so an empty key is refused here too.
  if (input.api_key) throw Error("Local decision models do not use an API key.");
  if (!input.model_store) throw Error("Local decisions require an explicit modelStore.");
  return std::make_unique<local::Mevaro>(local::ModelStore::from_configuration(*input.model_store));
}

DecisionResponse run_evaluation(HarnessInput input) {
  std::unique_ptr<DecisionModel> backend = backend_for(input);
  // The backend is built first, so a missing key is reported before an invalid request.
  input.request.validate();
  DecisionResponse response = backend->evaluate(input.request);
  response.validate_for(input.request);
  return response;
}

}  // namespace tovra::decision::harness
