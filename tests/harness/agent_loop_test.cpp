// The agent loop driven with a scripted model turn: event order, limits,
// budgets, the checks of tool calls and the answers to calls that cannot run.
#include "harness/agent_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <variant>

#include "common/temp_dir.h"
#include "harness/capture.h"
#include "harness/fake_local.h"
#include "harness/dispatch.h"
#include "rt/harness_events.h"
#include "rt/task.h"
#include "support/error.h"
#include "support/json_write.h"

namespace {

namespace harness = tovra::harness;
namespace json = tovra::json;
namespace rt = tovra::rt;
using tovra::Error;
using tovra::test::EventCapture;
using tovra::test::types_of;

using Turn = tovra::test::ScriptedTurn;
using tovra::test::FakeLocal;

// The arguments stay raw JSON text, so a test can also pass text that does not parse.
harness::ToolCall call(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), std::move(args)};
}

Turn text(std::string t) { return tovra::test::text_turn(std::move(t)); }
Turn calls(std::vector<harness::ToolCall> c) { return tovra::test::calls_turn(std::move(c)); }

// A real Session over a scripted local conversation.
struct Steps {
  // The default history is one short user message. Compaction is off unless a test passes a
  // setting.
  explicit Steps(std::deque<Turn> turns, std::vector<tovra::provider::Message> history = {{"user", "hi", {}}},
                 std::optional<harness::compaction::Compaction> compaction = std::nullopt) {
    auto local = std::make_unique<FakeLocal>(std::move(turns));
    // Keep the plain pointer before ownership moves into the session; afterwards it is the test's
    // only way to inspect the fake.
    fake = local.get();
    session.emplace(tovra::test::local_input(std::move(history)), std::move(local), compaction,
                    harness::OutputLimit{});
  }
  // Not owned: it points into the session below and is valid only as long as that session lives.
  FakeLocal* fake;
  std::optional<harness::Session> session;
};

// A temporary folder with one file, opened as a workspace with its tools registered. The history
// flag decides whether tool events carry historyDetails.
struct Project {
  tovra::test::TempDir tmp;
  harness::DispatchContext context;
  explicit Project(bool history = false) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // workspace opens.
    std::ofstream(tmp / "README.md") << "hello\n";
    context.workspace = tovra::tools::Workspace::open(tmp.path().string());
    // The registry is built from the workspace, so the workspace has to be set first.
    context.registry = tovra::tools::Workspace::register_tools(context.workspace);
    context.history = history;
  }
};

// The defaults leave room for 24 model turns and 64 tool calls, and the ten-minute deadline keeps
// time out of tests that are not about it.
tovra_harness::Limits limits(std::uint64_t turns = 24, std::uint64_t tools = 64) {
  return {turns, tools, std::chrono::seconds(600)};
}

// Returns the message of the Error that fn throws, or an empty string if it returns normally.
// Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(AgentLoop, ATextAnswerWritesActivityDeltasAndUsageInOrder) {
  Turn t = text("Hello");
  t.usage = {{"input_tokens", 3}};
  Steps steps({t});
  harness::DispatchContext none;
  EventCapture capture;
  tovra_harness::run(*steps.session, none, limits(1));
  // events() gives standard output back. Checks come after it because a failure message printed
  // earlier would land in the capture file, where each line is parsed as JSON.
  auto events = capture.events();
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"activity", "delta", "usage"}));
  EXPECT_EQ(json::dump(events[0]), R"({"type":"activity","message":"Thinking · step 1"})");
  EXPECT_EQ(json::dump(events[2]), R"({"type":"usage","model_call":1,"usage":{"input_tokens":3}})");
  // The braces make a vector with one element, 0: one turn was asked for, and without a project it
  // was offered no tools.
  EXPECT_EQ(steps.fake->offered, std::vector<std::size_t>{0});
}

TEST(AgentLoop, AToolRoundTripRunsTheToolBetweenItsEventsThenAsksAgain) {
  Project project(/*history=*/true);
  Steps steps({calls({call("c1", "read_file", R"({"path":"README.md"})")}), text("Done")});
  EventCapture capture;
  tovra_harness::run(*steps.session, project.context, limits());
  auto events = capture.events();
  // The first turn has no text, so its usage follows the activity directly. The delta after
  // tool_end is the blank line that parts the output of the two steps.
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"activity", "usage", "tool_start", "tool_end", "delta",
                                                        "activity", "delta", "usage"}));
  EXPECT_EQ(events[2]["summary"], "Read README.md");
  EXPECT_EQ(events[2]["toolCallId"], events[3]["toolCallId"]);
  // Events carry an id of their own, shared by start and end; the model's id "c1" is used only for
  // the result handed back to it.
  EXPECT_NE(events[2]["toolCallId"], "c1");
  // Present only because the project was made with history on.
  EXPECT_EQ(events[2]["historyDetails"], R"({"path":"README.md"})");
  EXPECT_EQ(events[3]["success"], true);
  EXPECT_EQ(events[4]["text"], "\n\n");
  EXPECT_EQ(events[5]["message"], "Thinking · step 2");
  ASSERT_EQ(steps.fake->recorded.size(), 1u);
  ASSERT_EQ(steps.fake->recorded[0].size(), 1u);
  EXPECT_EQ(steps.fake->recorded[0][0].id, "c1");
  EXPECT_FALSE(steps.fake->recorded[0][0].failed);
  // read_file numbers the lines and drops the final newline of "hello\n".
  EXPECT_EQ(steps.fake->recorded[0][0].result["text"], "1: hello");
  // One entry per model turn: both turns were offered the project's five tools.
  EXPECT_EQ(steps.fake->offered, (std::vector<std::size_t>{5, 5}));
}

TEST(AgentLoop, LimitsAndChecksEndTheRunBeforeAnyToolRuns) {
  std::vector<harness::ToolCall> five, four;
  for (int i = 0; i < 5; ++i) five.push_back(call("c" + std::to_string(i), "list_files", "{}"));
  four.assign(five.begin(), five.begin() + 4);
  struct Case {
    const char* name;
    std::deque<Turn> turns;
    tovra_harness::Limits limits;
    std::string message;
  };
  const std::string turn_limit =
      "The run reached its model-turn limit. Pending tool calls were not executed. Review the activity and send a "
      "follow-up to continue.";
  // Each case ends in an error before a tool runs. Where two limits are broken at once, the
  // expected message fixes which check wins: five calls under limits(1, 4) exceed the budget of 4
  // and also come on the last allowed turn, and the budget is reported.
  Case cases[] = {
      {"last turn asks for a tool", {calls({call("a", "list_files", "{}")})}, limits(1), turn_limit},
      {"budget beats the last turn", {calls(five)}, limits(1, 4), "The run reached its 4-tool limit. Review the activity and send a follow-up to continue."},
      {"repeated id", {calls({call("a", "list_files", "{}"), call("a", "list_files", "{}")})}, limits(),
       "Tool call IDs must be nonempty and unique within a turn."},
      {"empty id", {calls({call("", "list_files", "{}")})}, limits(), "Tool call IDs must be nonempty and unique within a turn."},
      {"empty name", {calls({call("a", "", "{}")})}, limits(), "a tool name cannot be empty"},
      // The turn reads the arguments into its assistant message first, so
      // the reader's own error ends it before the loop's check.
      {"bad arguments", {calls({call("a", "list_files", "{")})}, limits(), "EOF while parsing an object at line 1 column 1"},
      {"blank answer", {text("  \n")}, limits(), "The model returned no text or tool calls."},
      {"failed turn", {Turn{Error("The provider could not complete this request. (HTTP 500 Internal Server Error)")}},
       limits(), "The provider could not complete this request. (HTTP 500 Internal Server Error)"},
  };
  for (auto& c : cases) {
    Project project;
    Steps steps(c.turns);
    EventCapture capture;
    // The run reports these endings by throwing, so the message is taken as text and the events
    // can still be examined.
    const std::string message = error_of([&] { tovra_harness::run(*steps.session, project.context, c.limits); });
    auto events = capture.events();
    EXPECT_EQ(message, c.message) << c.name;
    // No results went back to the conversation, so not even the valid first call of a bad batch
    // was answered.
    EXPECT_TRUE(steps.fake->recorded.empty()) << c.name;
    // The usage event follows every turn, a failed one too.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "usage") << c.name;
  }
}

TEST(AgentLoop, TheToolBudgetCountsOverTheRun) {
  // Makes n calls numbered from the given start, so batch(30, 30) has ids c30 to c59 and ids do
  // not repeat across batches.
  auto batch = [](int from, int n) {
    std::vector<harness::ToolCall> out;
    for (int i = from; i < from + n; ++i) out.push_back(call("c" + std::to_string(i), "list_files", "{}"));
    return out;
  };
  // 30 + 30 + 4 = 64 calls just fit the default budget; with 5 in the last batch the total is 65
  // and the run ends.
  for (int last : {4, 5}) {
    Project project;
    Steps steps({calls(batch(0, 30)), calls(batch(30, 30)), calls(batch(60, last)), text("ok")});
    EventCapture capture;
    const std::string message = error_of([&] { tovra_harness::run(*steps.session, project.context, limits()); });
    // Called only to restore standard output before the checks below; the events themselves are
    // not needed.
    capture.events();
    if (last == 4) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(steps.fake->recorded.size(), 3u);
    } else {
      EXPECT_EQ(message, "The run reached its 64-tool limit. Review the activity and send a follow-up to continue.");
      // The batch that goes over is refused whole: its first four calls would still fit, yet only
      // the two earlier batches have results.
      EXPECT_EQ(steps.fake->recorded.size(), 2u);
    }
  }
}

TEST(AgentLoop, AnUnknownToolIsAnsweredAndTheOtherCallsOfItsTurnAreSkipped) {
  Project project;
  // The valid call comes first on purpose: it must be held back because of the bad call after it.
  Steps steps({calls({call("a", "list_files", "{}"), call("b", "delete_file", R"({"path":"x"})")}), text("ok")});
  EventCapture capture;
  tovra_harness::run(*steps.session, project.context, limits());
  auto events = capture.events();
  // There is only one tool_start and tool_end pair, for the unknown tool. The skipped call leaves
  // no events, and the run goes on to a second turn.
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"activity", "usage", "tool_start", "tool_end", "delta",
                                                        "activity", "delta", "usage"}));
  EXPECT_EQ(events[2]["name"], "delete_file");
  EXPECT_EQ(events[2]["summary"], "Unavailable tool");
  EXPECT_EQ(events[2]["historyDetails"], nullptr);
  EXPECT_EQ(events[3]["success"], false);
  EXPECT_EQ(events[3]["details"], R"({"error":"Unknown tool: delete_file"})");
  ASSERT_EQ(steps.fake->recorded.size(), 1u);
  const auto& results = steps.fake->recorded[0];
  // Both calls get an answer, in the order they were made, so no call of the assistant turn is
  // left without a result.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "a");
  EXPECT_TRUE(results[0].failed);
  EXPECT_EQ(results[0].result["error"],
            "Tool not executed because another tool call in the same assistant turn was invalid.");
  EXPECT_EQ(results[1].id, "b");
  EXPECT_EQ(results[1].result["error"], "Unknown tool: delete_file");
}

TEST(AgentLoop, ToolCallsWithoutAProjectEndTheRun) {
  Steps steps({calls({call("a", "read_file", "{}")})});
  harness::DispatchContext none;
  EventCapture capture;
  EXPECT_EQ(error_of([&] { tovra_harness::run(*steps.session, none, limits()); }),
            "The model requested project tools without an attached project folder.");
  // The turn itself completed, so its usage is written before the run ends; no tool event follows.
  EXPECT_EQ(types_of(capture.events()), (std::vector<std::string>{"activity", "usage"}));
}

TEST(AgentLoop, LimitsAndDeadline) {
  harness::DispatchContext none;
  // No turn is scripted, so the limits message has to come without any answer from the model.
  Steps idle({});
  EXPECT_EQ(error_of([&] { tovra_harness::run(*idle.session, none, {0, 64, std::chrono::seconds(1)}); }),
            "Model-turn limit and deadline must be positive.");
  EXPECT_EQ(error_of([&] { tovra_harness::run(*idle.session, none, {1, 64, std::chrono::seconds(0)}); }),
            "Model-turn limit and deadline must be positive.");
  Turn blocking = text("x");
  // The turn sends its text and then hangs, so only the deadline can end the run. 200 ms keeps the
  // wait short.
  blocking.block = true;
  Steps steps({blocking});
  EventCapture capture;
  EXPECT_EQ(error_of([&] { tovra_harness::run(*steps.session, none, {1, 64, std::chrono::milliseconds(200)}); }),
            "The run reached its deadline. Review the activity and send a follow-up to continue.");
  // Abandoned mid-turn: no usage event follows.
  EXPECT_EQ(types_of(capture.events()), (std::vector<std::string>{"activity", "delta"}));
}

TEST(AgentLoop, EveryModelStepCompactsFirstAndACompactionFailureEndsTheRun) {
  // 40,000 + 40,000 + 5 bytes is over the default threshold of 64,000, so the first model step has
  // to compact.
  const std::vector<tovra::provider::Message> history = {
      {"user", std::string(40'000, 'u'), {}}, {"assistant", std::string(40'000, 'a'), {}}, {"user", "go on", {}}};
  for (bool fail : {false, true}) {
    Steps steps({text("ok")}, history, harness::compaction::Compaction{});
    steps.fake->fail_compaction = fail;
    harness::DispatchContext none;
    EventCapture capture;
    const std::string message = error_of([&] { tovra_harness::run(*steps.session, none, limits()); });
    auto events = capture.events();
    if (fail) {
      EXPECT_EQ(message, "Compaction would split a local tool pair.");
      // Compaction comes before the step's activity event, so when it fails nothing has been
      // written and the three messages are unchanged.
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(steps.session->messages().size(), 3u);
      continue;
    }
    EXPECT_EQ(message, "");
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"activity", "delta", "usage"}));
    ASSERT_EQ(steps.fake->compacted.size(), 1u);
    // One message, the oldest, is folded into the summary; the last two are kept.
    EXPECT_EQ(steps.fake->compacted[0].first, 1u);
    EXPECT_EQ(steps.fake->rebuilds, 1);
    // The summary, the two kept messages and the answer.
    const auto& messages = steps.session->messages();
    ASSERT_EQ(messages.size(), 4u);
    const auto& summary = std::get<harness::driver::UserMessage>(messages[0]);
    // The session's own message list and the local conversation must hold the same summary text.
    EXPECT_EQ(std::get<harness::driver::Text>(summary.parts.at(0)).text, steps.fake->compacted[0].second);
  }
}

TEST(ToolSummary, LabelsAndSubjects) {
  struct Case {
    const char* name;
    const char* args;
    // The subject is the path if it is a string, else the command, else the tool's own name. The
    // numeric path in the edit_file case therefore falls through to "c", and arguments that do not
    // parse end at the name. A tool without a label of its own gets "Call".
    std::string summary;
  } cases[] = {
      {"read_file", R"({"path":"README.md"})", "Read README.md"},
      {"run_command", R"({"command":"make test"})", "Run make test"},
      {"list_files", "{}", "List list_files"},
      {"edit_file", R"({"path":1,"command":"c"})", "Edit c"},
      {"create_file", "not json", "Create create_file"},
      {"other", R"({"path":"p"})", "Call p"},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::tool_summary(c.name, c.args), c.summary) << c.args;
  // "Run " takes 4 bytes, so 196 more reach the limit of 200 exactly and stay whole. One byte more
  // is cut back to 200 and the marker is added after it.
  const std::string at = harness::tool_summary("run_command", R"({"command":")" + std::string(196, 'a') + "\"}");
  EXPECT_EQ(at.size(), 200u);
  const std::string over = harness::tool_summary("run_command", R"({"command":")" + std::string(197, 'a') + "\"}");
  EXPECT_EQ(over, "Run " + std::string(196, 'a') + "\n[output truncated]");
}

TEST(Dispatch, DetailsAreBoundedAndHistoryDetailsFollowTheFlag) {
  for (bool history : {false, true}) {
    Project project(history);
    const std::string big(9'000, 'x');
    EventCapture capture;
    auto result = harness::dispatch_tool_call(project.context,
                                              call("a", "create_file", R"({"path":"f.txt","content":")" + big + "\"}"));
    auto events = capture.events();
    // Dispatch alone writes just the start and end events; the blank-line delta seen in the loop
    // tests is not part of it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0]["details"].get<std::string>().ends_with("\n[output truncated]"));
    // The arguments are 9,029 bytes long. They are cut to 8,192, and the marker with its newline
    // adds 19.
    EXPECT_EQ(events[0]["details"].get<std::string>().size(), 8'192u + 19);
    // The history copy is not cut: 9,000 bytes of content plus 29 of JSON around it.
    if (history)
      EXPECT_EQ(events[0]["historyDetails"].get<std::string>().size(), big.size() + 29);
    else
      EXPECT_TRUE(events[0]["historyDetails"].is_null());
    EXPECT_EQ(events[1]["success"], true);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.result["created"], "f.txt");
  }
}

TEST(Dispatch, AToolFailureIsAFailedResultNotAnError) {
  Project project;
  EventCapture capture;
  // Called without error_of, so an Error thrown here would fail the test. The failure has to come
  // back as a result the model can read.
  auto result = harness::dispatch_tool_call(project.context, call("a", "read_file", R"({"path":"missing.txt"})"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["success"], false);
  EXPECT_TRUE(result.failed);
  EXPECT_TRUE(result.result.contains("error"));
  // The event shows the same JSON that goes back to the model.
  EXPECT_EQ(events[1]["details"], json::dump(result.result));
}

}  // namespace
