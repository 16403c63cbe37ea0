/*
 * Holds the position of one agent run in `phase_`; the methods that change the run check it first
 * and throw before touching anything when called out of turn. model_response files the calls in
 * `calls_` and the positions of unoffered ones in `invalid_`, resolve_invalid works that list off,
 * and tool_results checks the outputs against `calls_` before clearing it. The transcript in
 * `messages_` grows by one assistant message per response and one user message per set of results.
 */
#include "harness/driver/driver.h"

#include "support/error.h"

namespace tovra::harness::driver {

Run::Run(Message prompt, std::vector<Message> history, std::uint64_t max_model_calls)
    : max_model_calls_(max_model_calls), messages_(std::move(history)) {
  messages_.push_back(std::move(prompt));
}

Step Run::next_step() {
  switch (phase_) {
    case Phase::finished:
      return Finished{};
    case Phase::await_model:
      // Checked before the phase or the count changes. A limit of 2 hands out calls 1 and 2 and
      // throws on the third request; a limit of 0 throws on the first.
      if (model_calls_ >= max_model_calls_) throw Error("The run reached its model-call limit.");
      phase_ = Phase::await_response;
      return CallModel{++model_calls_};
    case Phase::tools_ready:
      phase_ = Phase::await_results;
      // Hands out a copy, because tool_results still needs `calls_` to check the outputs.
      return RunTools{calls_};
    case Phase::await_response:
      throw Error("The driver is waiting for the model's response.");
    case Phase::resolving:
      throw Error("The driver is waiting for the answer to an invalid tool call.");
    case Phase::await_results:
      break;
  }
  throw Error("The driver is waiting for tool results.");
}

void Run::model_response(std::vector<Call> calls, const std::set<std::string>& offered) {
  if (phase_ != Phase::await_response) throw Error("The driver did not ask for a model response.");
  AssistantMessage answer;
  // Copies the calls, since they are moved into `calls_` further down. Only tool calls are
  // recorded, so a response without any adds an assistant message with no parts.
  for (const Call& c : calls) answer.parts.emplace_back(ToolCallPart{c.id, std::nullopt, c.name, c.arguments});
  messages_.emplace_back(std::move(answer));
  calls_.clear();
  invalid_.clear();
  if (calls.empty()) {
    phase_ = Phase::finished;
    return;
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!offered.contains(calls[i].name)) invalid_.push_back(i);
  // One unoffered name stops the whole response from executing. For calls A, B, C with only B
  // unoffered, `invalid_` is {1} and all three become Answered with the skip text; B's is replaced
  // once it is resolved.
  for (Call& c : calls) {
    if (invalid_.empty())
      calls_.emplace_back(Execute{std::move(c)});
    else
      calls_.emplace_back(Answered{std::move(c), std::string(kSkippedCallText)});
  }
  if (invalid_.empty()) {
    phase_ = Phase::tools_ready;
    return;
  }
  phase_ = Phase::resolving;
  // The get cannot throw: a non-empty `invalid_` means every entry was stored as Answered above.
  const Call& first = std::get<Answered>(calls_[invalid_.front()]).call;
  pending_ = PendingInvalid{first.id, first.name, first.arguments};
}

// The pointer refers to `pending_`, which resolve_invalid overwrites or resets, so read it again
// after each answer.
const PendingInvalid* Run::pending_invalid() const noexcept {
  return phase_ == Phase::resolving && pending_ ? &*pending_ : nullptr;
}

void Run::resolve_invalid(std::string answer) {
  if (phase_ != Phase::resolving) throw Error("No invalid tool call is waiting for an answer.");
  std::get<Answered>(calls_[invalid_.front()]).text = std::move(answer);
  invalid_.erase(invalid_.begin());
  // With the last answer in, the next step is a RunTools whose calls are all Answered; their texts
  // must still come back through tool_results.
  if (invalid_.empty()) {
    pending_.reset();
    phase_ = Phase::tools_ready;
    return;
  }
  const Call& next = std::get<Answered>(calls_[invalid_.front()]).call;
  pending_ = PendingInvalid{next.id, next.name, next.arguments};
}

void Run::tool_results(std::vector<ToolOutput> outputs) {
  if (phase_ != Phase::await_results) throw Error("The driver did not ask for tool results.");
  if (outputs.size() != calls_.size()) throw Error("Tool results do not match the tool calls of the turn.");
  // All ids are checked before any output is moved, so a mismatch leaves the transcript untouched.
  // Names are not compared.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Call& c = std::visit([](const auto& s) -> const Call& { return s.call; }, calls_[i]);
    if (outputs[i].id != c.id) throw Error("Tool results do not match the tool calls of the turn.");
  }
  UserMessage results;
  for (ToolOutput& o : outputs) {
    ToolResultPart part{std::move(o.id), std::nullopt, std::move(o.name), {}};
    if (auto* text = std::get_if<std::string>(&o.content))
      part.content.emplace_back(Text{std::move(*text)});
    else
      part.content.emplace_back(JsonContent{std::move(std::get<json::Value>(o.content))});
    results.parts.emplace_back(std::move(part));
  }
  // The whole turn's results form a single user message, in call order.
  messages_.emplace_back(std::move(results));
  calls_.clear();
  phase_ = Phase::await_model;
}

}  // namespace tovra::harness::driver
