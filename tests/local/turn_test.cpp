// One harness turn on a local model: events, usage, tool calls and what the
// conversation keeps of the turn.
#include "local/turn.h"

#include <gtest/gtest.h>

#include "local/local_fixture.h"
#include "support/json_write.h"
#include "support/uuid.h"

namespace {

using tovra::Error;
using tovra::local::Conversation;
using tovra::local::ToolCall;
using tovra::local::inference::Engine;
using tovra::provider::Message;
using tovra::provider::ToolResult;
using tovra::test::local_store;
namespace json = tovra::json;
namespace local = tovra::local;

// Turns a thrown Error into its message. A call that returns normally gives an empty string, so
// comparing with a real message also fails when nothing was thrown; an exception of another type
// passes through and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// The second argument of rebuild is the output limit, left unset here; the failure test below
// calls rebuild again with 1.
Conversation conversation(const std::string& model) {
  Conversation c = Conversation::create(Engine::create(local_store(), model), "You help.", {Message{"user", "Go", {}}});
  c.rebuild("You help.", std::nullopt);
  return c;
}

const json::Value kListFiles = {{"name", "list_files"},
                                {"description", "Lists files"},
                                {"parameters",
                                 {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};

struct Sink {
  std::vector<json::Value> events;
  // The returned function keeps a pointer to this Sink, so the Sink must stay in place for as long
  // as a turn may send events.
  local::EventSink fn() {
    return [this](const json::Value& e) { events.push_back(e); };
  }
};

TEST(LocalTurn, AnAnswerIsStreamedCountedAndRecorded) {
  Conversation c = conversation("tiny-hello");
  Sink sink;
  auto calls = local::run_turn(c, {}, sink.fn());
  EXPECT_TRUE(calls.empty());
  // Asserted because the lines below index the events: one delta for each of the two pieces of
  // text, then the usage.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(json::dump(sink.events[0]), "{\"type\":\"delta\",\"text\":\"Hello\"}");
  EXPECT_EQ(json::dump(sink.events[1]), "{\"type\":\"delta\",\"text\":\" world\"}");
  const json::Value& usage = sink.events[2];
  EXPECT_EQ(usage.at("type"), "usage");
  EXPECT_EQ(usage.at("usage").at("output_tokens"), 2);
  // The input count depends on how the prompt is tokenized, so the total is checked against it and
  // not against a fixed number.
  EXPECT_EQ(usage.at("usage").at("total_tokens").get<uint64_t>(),
            usage.at("usage").at("input_tokens").get<uint64_t>() + 2);
  ASSERT_EQ(c.exchanges.size(), 1u);
  EXPECT_EQ(std::get<local::Exchange::Assistant>(c.exchanges[0].step).text, "Hello world");
  EXPECT_EQ(json::dump(c.messages.back()), "{\"role\":\"assistant\",\"content\":\"Hello world\"}");
}

TEST(LocalTurn, ToolCallsWaitForTheirResultsAndTheModelLoadsOnce) {
  Conversation c = conversation("tiny-tool");
  Sink sink;
  auto calls = local::run_turn(c, {kListFiles}, sink.fn());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "list_files");
  EXPECT_EQ(calls[0].arguments, "{\"path\":\".\"}");
  EXPECT_TRUE(tovra::Uuid::parse(calls[0].id)) << calls[0].id;  // the model gave none
  // Thirty-six characters is the hyphenated form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(calls[0].id.size(), 36u);
  // A turn that ends in tool calls is still open: the calls wait in pending_calls and no exchange
  // is recorded.
  EXPECT_EQ(c.pending_calls, calls);
  EXPECT_TRUE(c.exchanges.empty());
  const size_t before = c.messages.size();
  auto model = c.engine->loaded();
  ASSERT_NE(model, nullptr);

  // The result carries the id of the pending call. One result adds two messages, with the tool
  // message last.
  c.push_tool_results({ToolResult{calls[0].id, "list_files", calls[0].arguments, {}, json::Value::array(), false}});
  EXPECT_EQ(c.messages.size(), before + 2);
  EXPECT_EQ(c.messages.back().at("role"), "tool");
  // The second turn sends the whole conversation again on the same model.
  auto again = local::run_turn(c, {kListFiles}, sink.fn());
  EXPECT_EQ(again.size(), 1u);
  // The same pointer as after the first turn shows that the second turn did not load the model
  // anew.
  EXPECT_EQ(c.engine->loaded(), model);
}

// (A call of a tool the turn does not offer cannot get past the sampler's
// tool grammar, and the shim ends the turn with the message that
// read_tool_calls below gives it.)
TEST(LocalTurn, FailuresLeaveTheConversationAsItWas) {
  {
    // Cut by the output limit: the usage has been delivered already.
    Conversation c = conversation("tiny-tool");
    // One token is too few to complete the tool call, so the turn throws instead of returning part
    // of a call.
    c.rebuild(c.system, 1);
    Sink sink;
    EXPECT_EQ(error_of([&] { local::run_turn(c, {kListFiles}, sink.fn()); }),
              "The local model stopped before completing the turn (length). No tools were executed.");
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().at("type"), "usage");
    EXPECT_EQ(sink.events.back().at("usage").at("output_tokens"), 1);
    EXPECT_TRUE(c.exchanges.empty());
  }
}

TEST(LocalTurn, UsageCountsOnlyNonNegativeIntegers) {
  EXPECT_EQ(json::dump(local::usage_event({{"input_tokens", 100}, {"output_tokens", 20}})),
            "{\"type\":\"usage\",\"usage\":{\"input_tokens\":100,\"output_tokens\":20,\"total_tokens\":120}}");
  // A missing count is reported as null and adds nothing to the total: 0 + 20 = 20.
  EXPECT_EQ(json::dump(local::usage_event({{"output_tokens", 20}})),
            "{\"type\":\"usage\",\"usage\":{\"input_tokens\":null,\"output_tokens\":20,\"total_tokens\":20}}");
  // A negative number and a number held in a string add nothing either, which leaves a total of 0.
  EXPECT_EQ(local::usage_event({{"input_tokens", -3}, {"output_tokens", "7"}}).at("usage").at("total_tokens"), 0);
}

// A null id leaves the key out, as from a model that gives none. Arguments and name are JSON
// values so that tests can also pass wrong types.
json::Value call(json::Value arguments, json::Value id = nullptr, json::Value name = "list_files") {
  json::Value function = {{"name", name}, {"arguments", std::move(arguments)}};
  json::Value c = {{"type", "function"}, {"function", std::move(function)}};
  if (!id.is_null()) c["id"] = std::move(id);
  return c;
}

TEST(LocalTurn, ToolCallsAreCheckedInOrder) {
  auto read = [](json::Value calls) {
    return local::read_tool_calls(json::Value{{"tool_calls", std::move(calls)}}, {kListFiles});
  };
  // Arguments may come as JSON text or as an object. Both end as compact text with the keys in
  // their given order: the extra spaces go, and "b" stays ahead of "a".
  auto calls = read({call("{\"path\": \".\",  \"deep\": true}", "c1"), call(json::Value{{"b", 1}, {"a", 2}})});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ToolCall{"c1", "list_files", "{\"path\":\".\",\"deep\":true}"}));
  EXPECT_EQ(calls[1].arguments, "{\"b\":1,\"a\":2}");
  EXPECT_NE(read({call("{}"), call("{}")}).at(0).id, read({call("{}"), call("{}")}).at(1).id);

  // Each list breaks one rule, so the message tells which check refused it. The number and the
  // null get the same message as text that parses to an array.
  const std::pair<json::Value, std::string> failures[] = {
      {json::Value::array({call("{}", nullptr, 5)}), "Missing local tool name"},
      {json::Value::array({call("{}", nullptr, "rm_rf")}), "The local model requested an unavailable tool."},
      {json::Value::array({call("{\"path\": ")}), "Incomplete local tool arguments"},
      {json::Value::array({call("[1]")}), "Local tool arguments must be a JSON object."},
      {json::Value::array({call(3)}), "Local tool arguments must be a JSON object."},
      {json::Value::array({call(nullptr)}), "Local tool arguments must be a JSON object."},
      {json::Value::array({call("{}", "same"), call("{}", "same")}), "The local model repeated a tool call ID."},
  };
  for (const auto& [calls_json, message] : failures) {
    EXPECT_EQ(error_of([&] { read(calls_json); }), message) << calls_json;
  }
  // A "tool_calls" that is not an array, or is absent, means no calls and is not an error.
  EXPECT_TRUE(local::read_tool_calls(json::Value{{"tool_calls", "x"}}, {kListFiles}).empty());
  EXPECT_TRUE(local::read_tool_calls(json::Value::object(), {kListFiles}).empty());
}

}  // namespace
