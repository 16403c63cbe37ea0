// A scripted local conversation: each model turn plays the next scripted
// answer through the turn's sink, and every other operation is recorded.
// It lets the agent loop and the Session run for real without a provider.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "harness/input.h"
#include "harness/session.h"
#include "harness/turn.h"
#include "rt/cancel.h"
#include "support/error.h"

namespace tovra::test {

struct ScriptedTurn {
  std::variant<std::vector<harness::ToolCall>, Error> outcome;
  json::Value usage = json::Value::object();
  std::vector<std::string> deltas;
  bool block = false;  // waits until cancelled
};

inline ScriptedTurn text_turn(std::string text) { return {std::vector<harness::ToolCall>{}, json::Value::object(), {text}}; }
inline ScriptedTurn calls_turn(std::vector<harness::ToolCall> calls) { return {std::move(calls)}; }

class FakeLocal : public harness::LocalConversation {
 public:
  explicit FakeLocal(std::deque<ScriptedTurn> turns = {}) : turns_(std::move(turns)) {}

  const std::string& instructions() const override { return instructions_; }
  std::uint64_t output_limit() const override { return limit_; }

  std::vector<harness::ToolCall> run_turn(const std::vector<harness::driver::ToolDefinition>& definitions,
                                          harness::TurnSink& sink) override {
    offered.push_back(definitions.size());
    if (turns_.empty()) throw Error("no more scripted turns");
    ScriptedTurn t = std::move(turns_.front());
    turns_.pop_front();
    for (const auto& d : t.deltas) harness::forward_event(sink, {{"type", "delta"}, {"text", d}});
    harness::forward_event(sink, {{"type", "usage"}, {"usage", t.usage}});
    if (t.block) rt::sleep_for(std::chrono::hours(1));
    if (auto* e = std::get_if<Error>(&t.outcome)) throw *e;
    return std::get<std::vector<harness::ToolCall>>(t.outcome);
  }

  void compact(std::size_t count, std::string_view summary) override {
    if (fail_compaction) throw Error("Compaction would split a local tool pair.");
    compacted.emplace_back(count, std::string(summary));
  }
  void push_tool_results(const std::vector<provider::ToolResult>& results) override { recorded.push_back(results); }
  void rebuild(std::string_view instructions, bool has_limit, std::uint64_t limit) override {
    instructions_ = std::string(instructions);
    limit_ = has_limit ? limit : 2048;
    ++rebuilds;
  }

  std::vector<std::size_t> offered;                              // definitions per turn
  std::vector<std::vector<provider::ToolResult>> recorded;       // results per tool step
  std::vector<std::pair<std::size_t, std::string>> compacted;    // boundary and summary
  int rebuilds = 0;
  bool fail_compaction = false;

 private:
  std::deque<ScriptedTurn> turns_;
  std::string instructions_;
  std::uint64_t limit_ = 2048;
};

// An Input of the built-in kind whose request holds `messages`.
inline harness::Input local_input(std::vector<provider::Message> messages) {
  harness::Input input;
  input.request.connection_id = "0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a";
  input.request.model = "m";
  input.request.messages = std::move(messages);
  input.connection.id = *Uuid::parse(input.request.connection_id);
  input.connection.name = "Local";
  input.connection.provider = config::ProviderKind::kTovra;
  return input;
}

}  // namespace tovra::test
