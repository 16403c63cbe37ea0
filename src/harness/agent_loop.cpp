/*
 * Drives a conversation by obeying driver::Run, whose steps say whether to call the model, run
 * tools or stop. A model step fetches a turn, checks all its calls and settles those the driver
 * holds invalid; the tool step that handles them runs or answers each call, then reports the
 * results to both the session and the driver. `last_calls` and `rejected` carry the calls and the
 * refusals from one step to the other, while `used` counts calls over the whole run. run() wraps
 * this loop in a deadline.
 */
#include "harness/agent_loop.h"

#include <map>
#include <set>

#include "harness/driver/driver.h"
#include "rt/harness_events.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra_harness {

namespace {

using tovra::Error;
namespace harness = tovra::harness;
namespace json = tovra::json;

// The tool definitions of the run, checked, and the set of their names.
std::set<std::string> offered_names(const std::vector<json::Value>& definitions) {
  std::set<std::string> names;
  for (const json::Value& d : definitions) {
    auto parameters = d.find("parameters");
    if (parameters == d.end() || !parameters->is_object())
      throw Error("Tool parameters must be a JSON schema object.");
    auto name = d.find("name");
    const std::string text = name != d.end() && name->is_string() ? name->get<std::string>() : "";
    // An absent or non-string name has become empty text by now, so it is refused here along with
    // duplicates, for which insert() reports false.
    if (text.empty() || !names.insert(text).second) throw Error("Tool names must be nonempty and unique.");
  }
  return names;
}

void emit_activity(std::uint64_t model_call) {
  json::Value e = json::Value::object();
  e["type"] = "activity";
  e["message"] = "Thinking \u00b7 step " + std::to_string(model_call);
  harness::emit(std::move(e));
}

void emit_usage(std::uint64_t model_call, json::Value usage) {
  json::Value e = json::Value::object();
  e["type"] = "usage";
  e["model_call"] = model_call;
  e["usage"] = std::move(usage);
  harness::emit(std::move(e));
}

// The checks of one turn's calls before any of them runs.
std::vector<driver::Call> check_calls(const harness::TurnOutcome& outcome, std::uint64_t turn,
                                      std::uint64_t max_turns, std::uint64_t remaining, std::uint64_t max_tool_calls) {
  // The turn is refused as a whole, not cut to fit: with a limit of 10 and 8 calls used, a turn
  // asking for 3 throws and none of them runs.
  if (outcome.calls.size() > remaining)
    throw Error("The run reached its " + std::to_string(max_tool_calls) +
                "-tool limit. Review the activity and send a follow-up to continue.");
  // run_loop() comes here only for a turn that has calls, so a plain text answer is still accepted
  // on the last turn. Calls are not, since their results would need one more turn.
  if (turn == max_turns)
    throw Error(
        "The run reached its model-turn limit. Pending tool calls were not executed. Review the activity and send a "
        "follow-up to continue.");
  std::vector<driver::Call> calls;
  // Later steps look calls up by id alone, so two calls sharing one could not be told apart.
  std::set<std::string> ids;
  for (const harness::ToolCall& call : outcome.calls) {
    if (call.id.empty() || !ids.insert(call.id).second)
      throw Error("Tool call IDs must be nonempty and unique within a turn.");
    if (call.name.empty()) throw Error("a tool name cannot be empty");
    // Every call's arguments are parsed before the first dispatch: one malformed string stops the
    // turn with no tool run.
    json::Value arguments = tovra::with_context("Invalid tool arguments; no tools executed.",
                                                [&] { return json::parse(call.arguments); });
    calls.push_back(driver::Call{call.id, call.name, std::move(arguments)});
  }
  return calls;
}

driver::ToolOutput driver_output(const tovra::provider::ToolResult& result) {
  // A string result is handed over as its bare text, any other as the JSON value itself.
  if (result.result.is_string()) return {result.id, result.name, result.result.get<std::string>()};
  return {result.id, result.name, result.result};
}

}  // namespace

void run(harness::Session& session, const harness::DispatchContext& tools, const Limits& limits) {
  // A tool limit of 0 is allowed: such a run can still answer in text and fails at the first turn
  // that asks for a tool.
  if (limits.max_turns == 0 || limits.deadline <= tovra::rt::Clock::duration::zero())
    throw Error("Model-turn limit and deadline must be positive.");
  tovra::rt::with_deadline(tovra::rt::Clock::now() + limits.deadline,
                           "The run reached its deadline. Review the activity and send a follow-up to continue.",
                           [&] { run_loop(session, tools, limits.max_turns, limits.max_tool_calls); });
}

void run_loop(harness::Session& session, const harness::DispatchContext& tools, std::uint64_t max_turns,
              std::uint64_t max_tool_calls) {
  std::vector<driver::Message> messages = session.conversation();
  if (messages.empty()) throw Error("A conversation must contain a message.");
  // The driver takes the newest message as the prompt and the ones before it as history, so the
  // last is moved out and its emptied slot removed.
  driver::Message prompt = std::move(messages.back());
  messages.pop_back();
  driver::Run run(std::move(prompt), std::move(messages), max_turns);

  std::uint64_t used = 0;
  // Answers to calls refused during the model step, by call id, until the tool step collects them.
  std::map<std::string, json::Value> rejected;
  // The calls of the last model response by id, as the model wrote them.
  std::map<std::string, harness::ToolCall> last_calls;

  for (;;) {
    driver::Step step = run.next_step();
    if (std::holds_alternative<driver::Finished>(step)) return;

    if (auto* model = std::get_if<driver::CallModel>(&step)) {
      // Done before each model call, not just once, because the tool results of earlier steps are
      // recorded in the session too.
      session.compact_conversation();
      if (session.messages().empty()) throw Error("Compacted conversation is empty.");
      // Read anew for each model call; without a registry the model is offered no tools.
      const std::vector<json::Value> definitions =
          tools.registry ? tools.registry->definitions() : std::vector<json::Value>{};
      const std::set<std::string> offered = offered_names(definitions);

      const std::uint64_t model_call = session.raise_model_calls();
      emit_activity(model_call);
      json::Value usage = json::Value::object();
      harness::TurnOutcome outcome;
      try {
        outcome = harness::provider_turn(session, definitions, usage);
      } catch (const Error&) {
        // Usage gathered before the failure is still reported, under the same call number as its
        // activity event.
        emit_usage(model_call, std::move(usage));
        throw;
      }
      emit_usage(model_call, std::move(usage));

      // Blank text is a failure only when there are no calls either; a turn may consist of calls
      // alone.
      if (outcome.calls.empty() && tovra::text::is_blank(outcome.text))
        throw Error("The model returned no text or tool calls.");
      // Both counts are unsigned, so the comparison keeps the subtraction from wrapping.
      const std::uint64_t remaining = used < max_tool_calls ? max_tool_calls - used : 0;
      std::vector<driver::Call> calls;
      if (!outcome.calls.empty()) calls = check_calls(outcome, model->number, max_turns, remaining, max_tool_calls);
      // Replaced only after the checks, so each id stands for one call of this turn and the
      // lookups by id below find it.
      last_calls.clear();
      for (const harness::ToolCall& call : outcome.calls) last_calls.emplace(call.id, call);

      run.model_response(std::move(calls), offered);
      while (const driver::PendingInvalid* pending = run.pending_invalid()) {
        if (!pending->id) throw Error("Missing rejected tool call ID.");
        if (!pending->arguments) throw Error("Missing rejected tool arguments.");
        const std::string id = *pending->id;
        json::Value answer = harness::reject_tool_calls(tools, last_calls.at(id)).result;
        // The refusal is needed twice: as text for the driver and as a value for the session's
        // record. The text must be made before the value is moved away.
        const std::string text = tovra::json::dump(answer);
        rejected[id] = std::move(answer);
        run.resolve_invalid(text);
      }
      continue;
    }

    const auto& tool_step = std::get<driver::RunTools>(step);
    // Counts refused and already answered calls as well as those that run, so they too use up the
    // tool limit.
    used += tool_step.calls.size();
    std::vector<tovra::provider::ToolResult> results;
    for (const driver::StepCall& entry : tool_step.calls) {
      const driver::Call& call = std::visit([](const auto& c) -> const driver::Call& { return c.call; }, entry);
      const harness::ToolCall& original = last_calls.at(call.id);
      // Looked up before the kind of step entry, so a refused call is never dispatched. The
      // original call is used because it holds the arguments as the model wrote them.
      if (auto answer = rejected.find(call.id); answer != rejected.end()) {
        results.push_back({original.id, original.name, original.arguments, {}, std::move(answer->second), true});
        // Ids are unique only within a turn: an entry left behind could answer a later call that
        // reuses the id.
        rejected.erase(answer);
      } else if (std::holds_alternative<driver::Execute>(entry)) {
        results.push_back(harness::dispatch_tool_call(tools, original));
      } else {
        json::Value value = json::Value::object();
        // The driver's own answer is plain text, wrapped here as an object: the text `x` is
        // recorded as {"error": "x"}.
        value["error"] = std::get<driver::Answered>(entry).text;
        results.push_back({original.id, original.name, original.arguments, {}, std::move(value), true});
      }
    }
    std::vector<driver::ToolOutput> outputs;
    for (const auto& r : results) outputs.push_back(driver_output(r));
    // The session gets the full results, with the arguments; the driver gets only id, name and
    // value. Both receive them in the order of the step's calls.
    harness::record_tool_results(session, results);
    run.tool_results(std::move(outputs));
  }
}

}  // namespace tovra_harness
