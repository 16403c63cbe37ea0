// The hosted OpenAI Decisions service: one POST per request in the service's
// own wire form, and a strict mapping of its answers back onto the request's
// questions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "decision/hosted.h"
#include "decision/model.h"
#include "decision/openai/wire.h"

namespace tovra::decision::openai {

// Immutable after construction; thread-safe, several exchanges may run at
// once. Nothing is retried: one failure ends the evaluation. The client
// talks only to the endpoint it was given: it appends no path and no query.
class OpenAI final : public DecisionModel {
 public:
  // The only model id sent (exact bytes).
  static constexpr std::string_view kModel = "gpt-6-luna";

  // Keeps the key exactly as given and the parsed endpoint, and builds the
  // HTTP client (60-second total limit, redirects never followed). Sends
  // nothing. Throws tovra::Error: "OpenAI Decisions requires an API key."
  // for a key that is empty or only white space; "Invalid OpenAI Decisions
  // endpoint." (the parser's error as its cause) for text that is no
  // absolute URL; "OpenAI Decisions requires HTTPS, or HTTP on loopback for
  // tests." for any other scheme, no host, credentials, a query or fragment,
  // or plain http to a host other than localhost, 127.0.0.1 or [::1]; the
  // HTTP client's error. `options` is for tests.
  static OpenAI with_endpoint(std::string api_key, std::string_view endpoint, const hosted::Options& options = {});

  // The exchange: validates the request (its error unchanged), requires the
  // model kModel ("OpenAI Decisions currently supports gpt-6-luna."), POSTs
  // request_body(request) as compact JSON with the bearer key, reads the
  // reply as a Response and maps it with to_decision_response(). Throws
  // tovra::Error: "Could not reach OpenAI Decisions." (no response; cause
  // attached), "OpenAI Decisions rejected the request (HTTP {code}
  // {reason}). Check API access, the key, and request limits." (any status
  // outside 2xx, its body unread), "OpenAI Decisions' response exceeded its
  // size limit." (over 2,000,000 bytes), "Could not read OpenAI Decisions'
  // response." (cause attached), "OpenAI Decisions returned an invalid
  // response." (the reader's error as cause), or an error of
  // to_decision_response(). Throws rt::Cancelled when the calling thread's
  // scope is stopped; the HTTP exchange is then dropped at once.
  DecisionResponse request(const DecisionRequest& request) const;

  // The same as request().
  DecisionResponse evaluate(const DecisionRequest& request) override;

  const Url& endpoint() const noexcept { return service_.endpoint(); }

 private:
  explicit OpenAI(hosted::Service service) : service_(std::move(service)) {}

  hosted::Service service_;
};

// Option label to probability, in ascending label order; a label listed
// again keeps its later probability, so the map may be smaller than `list`.
std::map<std::string, double> probabilities(const std::vector<ChoiceProbability>& list);

// Maps the service's reply onto `request`, whose questions it must answer
// one by one in the request's order (ascending id), then checks the result
// with DecisionResponse::validate_for. The model and usage are the reply's.
// Throws tovra::Error, at the first fault: "OpenAI Decisions returned an
// incomplete response." (not one answer per question), "OpenAI Decisions
// returned mismatched question names or order." (a name absent or not the id
// at its position), "OpenAI Decisions refused a question. Revise the
// decision input or question.", "OpenAI Decisions returned an unexpected
// answer type.", "OpenAI Decisions returned duplicate or missing choices.",
// "OpenAI Decisions returned an unknown score level." (a value past the last
// level, or a label that is not the decimal text of its value), "OpenAI
// Decisions returned duplicate score levels.", "OpenAI Decisions returned
// missing score levels.", or the error of validate_for. Ranges of
// probabilities, scores and confidences are left to validate_for.
DecisionResponse to_decision_response(const DecisionRequest& request, Response reply);

}  // namespace tovra::decision::openai
