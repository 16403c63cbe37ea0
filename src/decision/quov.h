// The hosted decision service Quov of Velquist: the whole request goes out as
// its compact JSON in one POST, and the body of the answer is a decision
// response in this program's own form.
#pragma once

#include <string>
#include <string_view>

#include "decision/hosted.h"
#include "decision/model.h"

namespace tovra::decision {

// Immutable after construction; thread-safe. Nothing is retried: one failure
// ends the evaluation.
class Quov final : public DecisionModel {
 public:
  // Keeps the key exactly as given and the parsed endpoint, and builds the
  // HTTP client (60-second total limit, redirects never followed). Sends
  // nothing. Throws tovra::Error: "Quov requires an API key." for a key that
  // is empty or only white space; "Invalid Quov endpoint." (the parser's
  // error as its cause) for text that is no absolute URL; "Quov requires
  // HTTPS, or HTTP on loopback for tests." for any other scheme, no host,
  // credentials, a query or fragment (also empty ones), or plain http to a
  // host other than localhost, 127.0.0.1 or [::1]; the HTTP client's error.
  // `options` is for tests; the defaults are the service's settings.
  static Quov with_endpoint(std::string api_key, std::string_view endpoint, const hosted::Options& options = {});

  // The exchange: validates the request (its error unchanged, nothing sent),
  // POSTs DecisionRequest::to_json() with the bearer key, and reads the
  // answer as a DecisionResponse that must pass validate_for(request).
  // Throws tovra::Error: "Could not reach Quov." (no response; the client's
  // error as cause), "Quov rejected the decision request (HTTP {code}
  // {reason})." (any status outside 2xx, its body unread), "Could not read
  // Quov's response." (cause attached), "Quov's decision response exceeded
  // its size limit." (over 2,000,000 bytes), "Quov returned an invalid
  // decision response." (the reader's error as cause), or the error of
  // validate_for. Throws rt::Cancelled when the calling thread's scope is
  // stopped; the HTTP exchange is then dropped at once.
  DecisionResponse request(const DecisionRequest& request) const;

  // The same as request().
  DecisionResponse evaluate(const DecisionRequest& request) override;

  const Url& endpoint() const noexcept { return service_.endpoint(); }

 private:
  explicit Quov(hosted::Service service) : service_(std::move(service)) {}

  hosted::Service service_;
};

}  // namespace tovra::decision
