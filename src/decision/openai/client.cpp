/*
 * Sends a decision request to the hosted service and turns the reply into a response keyed by
 * question id. A request passes local checks, is posted as JSON, is parsed into wire types, and is
 * then mapped question by question, with the shape of each answer checked on the way. The finished
 * response is validated as a whole before it is returned. The first mismatch throws, so a caller
 * never gets a partial result.
 */
#include "decision/openai/client.h"

#include <utility>

#include "support/error.h"
#include "support/json_write.h"

namespace tovra::decision::openai {

namespace {

// The two rejected parts enclose the status, as in "(HTTP 429 Too Many Requests). Check API
// access".
constexpr hosted::Messages kMessages = {
    .missing_key = "OpenAI Decisions requires an API key.",
    .invalid_endpoint = "Invalid OpenAI Decisions endpoint.",
    .insecure_endpoint = "OpenAI Decisions requires HTTPS, or HTTP on loopback for tests.",
    .unreachable = "Could not reach OpenAI Decisions.",
    .rejected_head = "OpenAI Decisions rejected the request (HTTP ",
    .rejected_tail = "). Check API access, the key, and request limits.",
    .unreadable = "Could not read OpenAI Decisions' response.",
    .oversize = "OpenAI Decisions' response exceeded its size limit.",
};

Answer::Choice map_choice(const Question::Choice& question, WireAnswer::Choice& answer) {
  auto by_label = probabilities(answer.probabilities);
  // The map drops repeated labels, so a smaller map reveals a duplicate, and the second test
  // reveals a wrong count. With three criteria, the list A, B, A gives a map of two against a list
  // of three and is refused.
  if (by_label.size() != answer.probabilities.size() || answer.probabilities.size() != question.criteria.size())
    throw Error("OpenAI Decisions returned duplicate or missing choices.");
  return Answer::Choice{std::move(answer.choice), std::move(by_label), answer.confidence};
}

Answer::Score map_score(const Question::Score& question, const WireAnswer::Score& answer) {
  const std::size_t levels = question.criteria.size();
  std::map<std::string, double> by_label;
  for (const auto& p : answer.probabilities) {
    // With three levels the values 0 to 2 pass, and the label must match exactly: value 2 with
    // label "02" is refused.
    if (p.value >= levels || p.label != std::to_string(p.value))
      throw Error("OpenAI Decisions returned an unknown score level.");
    if (!by_label.emplace(p.label, p.probability).second) throw Error("OpenAI Decisions returned duplicate score levels.");
  }
  // Each label kept so far is in range and unique, so an equal count proves that every level is
  // present.
  if (by_label.size() != levels) throw Error("OpenAI Decisions returned missing score levels.");
  std::map<std::string, json::Value> legend;
  // The legend uses the same decimal keys as the probabilities. Both maps sort them as text, so
  // "10" comes before "2".
  for (std::size_t i = 0; i < levels; ++i) legend.emplace(std::to_string(i), question.criteria[i]);
  return Answer::Score{answer.score, std::move(legend), std::move(by_label), answer.confidence};
}

Answer map_answer(const Question& question, WireAnswer& answer) {
  // Refusals are tested first so that they get their own message; the type comparison below would
  // report them as an unexpected type.
  if (std::holds_alternative<WireAnswer::Refusal>(answer.kind))
    throw Error("OpenAI Decisions refused a question. Revise the decision input or question.");
  // The wire variants other than the refusal stand in the order of the
  // question kinds.
  if (answer.kind.index() != question.kind.index()) throw Error("OpenAI Decisions returned an unexpected answer type.");
  if (const auto* p = std::get_if<WireAnswer::Predicate>(&answer.kind)) return Answer{Answer::Noul{p->probability}};
  if (auto* c = std::get_if<WireAnswer::Choice>(&answer.kind))
    return Answer{map_choice(std::get<Question::Choice>(question.kind), *c)};
  return Answer{map_score(std::get<Question::Score>(question.kind), std::get<WireAnswer::Score>(answer.kind))};
}

}  // namespace

std::map<std::string, double> probabilities(const std::vector<ChoiceProbability>& list) {
  std::map<std::string, double> out;
  for (const auto& p : list) out.insert_or_assign(p.value, p.probability);
  return out;
}

DecisionResponse to_decision_response(const DecisionRequest& request, Response reply) {
  // Equal counts are what let the loop below advance the answer iterator without an end check.
  if (reply.answers.size() != request.questions.size())
    throw Error("OpenAI Decisions returned an incomplete response.");
  DecisionResponse response;
  auto answer = reply.answers.begin();
  for (const auto& [id, question] : request.questions) {
    if (!answer->name || *answer->name != id)
      throw Error("OpenAI Decisions returned mismatched question names or order.");
    // Mapping a choice moves its text out of the reply, which is why the reply is taken by value
    // and passed on as mutable.
    response.answers.emplace(id, map_answer(question, answer->answer));
    ++answer;
  }
  response.model = std::move(reply.model);
  response.usage = reply.usage;
  // Validation runs last, once the answers, model and usage are all filled in.
  response.validate_for(request);
  return response;
}

OpenAI OpenAI::with_endpoint(std::string api_key, std::string_view endpoint, const hosted::Options& options) {
  return OpenAI(hosted::Service(kMessages, std::move(api_key), endpoint, options));
}

DecisionResponse OpenAI::request(const DecisionRequest& request) const {
  request.validate();
  // Both checks come before the post, so a request refused here causes no network traffic.
  if (request.model != kModel) throw Error("OpenAI Decisions currently supports gpt-6-luna.");
  const std::string body = service_.post(json::dump(request_body(request)));
  Response reply =
      with_context("OpenAI Decisions returned an invalid response.", [&] { return Response::from_json_text(body); });
  return to_decision_response(request, std::move(reply));
}

// The parameter hides the method of the same name, so the call needs the explicit object.
DecisionResponse OpenAI::evaluate(const DecisionRequest& request) { return this->request(request); }

}  // namespace tovra::decision::openai
