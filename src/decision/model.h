// The interface every decision backend implements: hosted services and the
// local engines alike.
#pragma once

#include "decision/request.h"
#include "decision/response.h"

namespace tovra::decision {

class DecisionModel {
 public:
  virtual ~DecisionModel() = default;

  // Answers `request` on the calling thread and returns a response that has
  // passed DecisionResponse::validate_for(request). Validates the request
  // first (DecisionRequest::validate) and works on nothing that fails.
  // Throws tovra::Error with the backend's failure; throws rt::Cancelled
  // when the calling thread's cancellation scope is stopped, after which
  // the work in flight is abandoned as the backend documents. `request` is
  // only read, and only during the call.
  virtual DecisionResponse evaluate(const DecisionRequest& request) = 0;

 protected:
  DecisionModel() = default;
  DecisionModel(DecisionModel&&) = default;
  DecisionModel& operator=(DecisionModel&&) = default;
};

}  // namespace tovra::decision
