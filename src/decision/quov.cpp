/*
 * Sends a decision request through the shared hosted service and hands back the reply once it
 * parses and fits the questions asked.
 */
#include "decision/quov.h"

#include <utility>

#include "support/error.h"

namespace tovra::decision {

namespace {

constexpr hosted::Messages kMessages = {
    .missing_key = "Quov requires an API key.",
    .invalid_endpoint = "Invalid Quov endpoint.",
    .insecure_endpoint = "Quov requires HTTPS, or HTTP on loopback for tests.",
    .unreachable = "Could not reach Quov.",
    .rejected_head = "Quov rejected the decision request (HTTP ",
    .rejected_tail = ").",
    .unreadable = "Could not read Quov's response.",
    .oversize = "Quov's decision response exceeded its size limit.",
};

}  // namespace

Quov Quov::with_endpoint(std::string api_key, std::string_view endpoint, const hosted::Options& options) {
  return Quov(hosted::Service(kMessages, std::move(api_key), endpoint, options));
}

DecisionResponse Quov::request(const DecisionRequest& request) const {
  request.validate();
  // These are the same bytes that validate() has just measured against kMaxBytes.
  const std::string body = service_.post(request.to_json());
  // The context covers parsing alone; an error from validate_for() below keeps its own text.
  DecisionResponse response = with_context("Quov returned an invalid decision response.",
                                           [&] { return DecisionResponse::from_json_text(body); });
  // Needs the original request, since a well-formed reply may still answer other questions.
  response.validate_for(request);
  return response;
}

DecisionResponse Quov::evaluate(const DecisionRequest& request) { return this->request(request); }

}  // namespace tovra::decision
