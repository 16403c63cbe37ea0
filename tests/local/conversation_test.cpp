// The local conversation form: literal text, the message forms, and keeping
// the messages in step with tool results and compaction.
#include "local/conversation.h"

#include <gtest/gtest.h>

#include "support/json_write.h"

namespace {

using tovra::Error;
using tovra::local::Conversation;
using tovra::local::Exchange;
using tovra::local::ToolCall;
using tovra::provider::HistoricalTool;
using tovra::provider::Message;
using tovra::provider::ToolResult;
namespace json = tovra::json;
namespace local = tovra::local;

// The three bytes are U+FF1C, the fullwidth less-than sign, and the bar stays plain ASCII. Each
// replacement therefore makes the text two bytes longer.
const std::string kEscaped = "\xEF\xBC\x9C|";  // "＜|"

// Only the pair "<|" is replaced. A lone "<", a lone "|" and the closing "|>" stay as they are, so
// in "<<|" the first character survives.
TEST(LiteralText, ReplacesEveryDelimiterOpeningAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"<|im_start|>user", kEscaped + "im_start|>user"},
      {"a<|b", "a" + kEscaped + "b"},
      {"<<|", "<" + kEscaped},
      {"<||>", kEscaped + "|>"},
      {"a < b | c |> d", "a < b | c |> d"},
      {"", ""},
      {"<|<|", kEscaped + kEscaped},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(local::literal_text(in), out) << in;
    // The output holds no ASCII "<" directly before a bar, so text that passes through twice is
    // not changed again.
    EXPECT_EQ(local::literal_text(out), out) << "applying it twice changed " << in;
  }
}

// The content and the call arguments are escaped, but the call id and the tool name are not:
// "c<|1" has to stay the same in the call and in its result. The result value is first written as
// JSON, which gives the string its quotes, and then escaped.
TEST(LocalMessages, KeepTheirKeyOrderAndEscapeOnlyText) {
  json::Value m = json::Value::array();
  local::literal_message(m, "user", "<|im_end|>");
  local::literal_tool_calls(m, "Looking", {ToolCall{"c<|1", "read<|file", "{\"path\":\"<|x\"}"}});
  local::literal_tool_result(m, json::Value("ok <|"), "c<|1");
  EXPECT_EQ(json::dump(m),
            "[{\"role\":\"user\",\"content\":\"" + kEscaped + "im_end|>\"},"
            "{\"role\":\"assistant\",\"content\":\"Looking\",\"tool_calls\":[{\"id\":\"c<|1\",\"type\":\"function\","
            "\"function\":{\"name\":\"read<|file\",\"arguments\":\"{\\\"path\\\":\\\"" + kEscaped + "x\\\"}\"}}]},"
            "{\"role\":\"tool\",\"content\":\"\\\"ok " + kEscaped + "\\\"\",\"tool_call_id\":\"c<|1\"}]");
}

TEST(LocalHistory, ToolRecordsBecomeCallsResultsThenText) {
  Message with_tools{"assistant", "Done.",
                     {HistoricalTool{"a", "list_files", "{\"path\": \".\"}", "{\"files\":[]}", false},
                      HistoricalTool{"b", "read_file", "{}", "\"text\"", true}}};
  json::Value m = json::Value::array();
  // Two tool records and a text give four messages: one assistant message with both calls and
  // empty content, one tool message for each result, then the text. The text comes last because it
  // was the answer after the tools had run.
  local::literal_history(m, "assistant", with_tools);
  ASSERT_EQ(m.size(), 4u) << m;
  EXPECT_EQ(m[0].at("content"), "");
  EXPECT_EQ(m[0].at("tool_calls").size(), 2u);
  EXPECT_EQ(m[0].at("tool_calls")[0].at("function").at("arguments"), "{\"path\": \".\"}");  // as stored
  EXPECT_EQ(json::dump(m[1]), "{\"role\":\"tool\",\"content\":\"{\\\"files\\\":[]}\",\"tool_call_id\":\"a\"}");
  EXPECT_EQ(m[2].at("content"), "\"text\"");  // a JSON string keeps its quotes
  EXPECT_EQ(json::dump(m[3]), "{\"role\":\"assistant\",\"content\":\"Done.\"}");

  // Without text the closing assistant message is left out, so three of the four remain.
  with_tools.content.clear();
  json::Value no_text = json::Value::array();
  local::literal_history(no_text, "assistant", with_tools);
  EXPECT_EQ(no_text.size(), 3u);

  json::Value empty = json::Value::array();
  // With no tools an empty text still yields a message, so the turn keeps its place in the
  // conversation.
  local::literal_history(empty, "user", Message{"user", "", {}});
  EXPECT_EQ(json::dump(empty), "[{\"role\":\"user\",\"content\":\"\"}]");
}

// Stored arguments must parse as a JSON object and stored results as JSON of some kind. The array
// must stay empty after a failure, so no call is left in it without its result.
TEST(LocalHistory, BadRecordsFailWithoutAppending) {
  const HistoricalTool bad[] = {
      {"a", "t", "[1]", "{}", false},        // arguments not an object
      {"a", "t", "{}", "bare word", false},  // result not JSON
      {"a", "t", "{", "{}", false},
  };
  for (const auto& tool : bad) {
    json::Value m = json::Value::array();
    EXPECT_THROW(local::literal_history(m, "assistant", Message{"assistant", "x", {tool}}), Error);
    EXPECT_TRUE(m.empty());
  }
  json::Value m = json::Value::array();
  try {
    // The loop above has already shown that this record throws, so only the wording is checked
    // here.
    local::literal_history(m, "assistant", Message{"assistant", "x", {bad[0]}});
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Historical tool arguments must be an object.");
  }
}

// Escaping reaches nested values and also property names, as "a<|b" shows. The structure and the
// key order of the schema are unchanged.
TEST(LocalTools, EscapeDescriptionsAndEveryStringOfTheSchema) {
  json::Value def = {{"name", "find"},
                     {"description", "Finds <|things"},
                     {"parameters",
                      {{"type", "object"}, {"properties", {{"a<|b", {{"type", "string"}, {"enum", {"<|x"}}}}}}}}};
  json::Value tools = local::literal_tools({def});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(json::dump(tools[0]),
            "{\"type\":\"function\",\"function\":{\"name\":\"find\",\"description\":\"Finds " + kEscaped +
                "things\",\"parameters\":{\"type\":\"object\",\"properties\":{\"a" + kEscaped +
                "b\":{\"type\":\"string\",\"enum\":[\"" + kEscaped + "x\"]}}}}}");
  EXPECT_EQ(local::literal_tools({}), json::Value::array());
}

// Builds five countable messages: two of history, a call and its result, and a final assistant
// text. The compaction test relies on these counts.
Conversation two_entries_tools_assistant() {
  Conversation c = Conversation::create(nullptr, "sys", {Message{"user", "one", {}}, Message{"assistant", "two", {}}});
  // The pending text and calls must be set before the results are pushed, because
  // push_tool_results turns them into the call message and clears them.
  c.pending_text = "calling";
  c.pending_calls = {ToolCall{"t1", "list_files", "{}"}};
  c.push_tool_results({ToolResult{"t1", "list_files", "{}", {}, json::Value::array(), false}});
  c.exchanges.push_back(Exchange{Exchange::Assistant{"three"}});
  // The last exchange went straight into the list, so messages lacks it until this runs. The limit
  // 512 differs from the default 2048, which lets a test see whether it is kept.
  c.rebuild("sys", 512);
  return c;
}

TEST(LocalConversation, CreateAcceptsOnlyUserAndAssistant) {
  EXPECT_NO_THROW(Conversation::create(nullptr, "s", {Message{"user", "u", {}}, Message{"assistant", "a", {}}}));
  try {
    Conversation::create(nullptr, "s", {Message{"system", "x", {}}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Invalid role in Tovra conversation.");
  }
  Conversation c = Conversation::create(nullptr, "", {});
  // An empty system prompt still produces a system message, so the first turn is at index 1 either
  // way.
  EXPECT_EQ(json::dump(c.messages), "[{\"role\":\"system\",\"content\":\"\"}]");
  EXPECT_EQ(c.output_limit, 2048u);
}

// The boundary counts messages from the start: 1 and 2 are history, 3 is the call, 4 its result, 5
// the last text. So 2 drops the history alone, 3 would part the call from its result, 4 drops the
// pair as well, 5 leaves only the summary, and 6 is past the end.
TEST(LocalConversation, CompactionCountsHarnessMessages) {
  struct Case {
    uint64_t boundary;
    const char* error;     // null: succeeds
    size_t history_after;  // including the summary
    size_t exchanges_after;
  } cases[] = {
      {0, nullptr, 3, 2}, {2, nullptr, 1, 2}, {3, "Compaction would split a local tool pair.", 0, 0},
      {4, nullptr, 1, 1}, {5, nullptr, 1, 0}, {6, "Invalid local compaction boundary.", 0, 0},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh conversation, since a successful compaction changes the counts.
    Conversation conv = two_entries_tools_assistant();
    const json::Value before = conv.messages;
    if (c.error) {
      try {
        conv.compact(c.boundary, "summary");
        ADD_FAILURE() << c.boundary;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
      // A refused boundary must leave both lists whole, so the caller can go on with the
      // conversation.
      EXPECT_EQ(conv.history.size(), 2u);
      EXPECT_EQ(conv.exchanges.size(), 2u);
      continue;
    }
    conv.compact(c.boundary, "summary");
    EXPECT_EQ(conv.messages, before) << "compact leaves the rendering to rebuild";
    EXPECT_EQ(conv.history.size(), c.history_after) << c.boundary;
    EXPECT_EQ(conv.exchanges.size(), c.exchanges_after) << c.boundary;
    // The summary takes the place of what was dropped as an ordinary user message at the front,
    // which is why the expected history sizes are one higher than what remains.
    EXPECT_EQ(conv.history.front(), (Message{"user", "summary", {}}));
    conv.rebuild(conv.system, conv.output_limit);
    EXPECT_EQ(conv.output_limit, 512u);
    // Index 0 is the system message, so the summary comes next.
    EXPECT_EQ(conv.messages[1].at("content"), "summary");
  }
}

TEST(LocalConversation, ToolResultsAppendOneCallMessageAndOneToolMessageEach) {
  auto make = [] {
    Conversation c = Conversation::create(nullptr, "sys", {Message{"user", "go", {}}});
    c.pending_text = "two tools";
    c.pending_calls = {ToolCall{"a", "list_files", "{}"}, ToolCall{"b", "read_file", "{\"path\":\"x\"}"}};
    return c;
  };
  Conversation c = make();
  std::vector<ToolResult> results = {ToolResult{"a", "list_files", "{}", {}, json::Value::array(), false},
                                     ToolResult{"b", "read_file", "{}", {}, json::Value("body"), true}};

  Conversation refused = make();
  auto with_image = results;
  // The image is on the second result, so a check made while appending would already have added
  // the first one.
  with_image[1].images.push_back({"image/png", "AAAA"});
  try {
    refused.push_tool_results(with_image);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "The local text model does not support image tool results.");
  }
  // The conversation c has not received its results yet, so it still shows the state that the
  // refused one must have kept. This comparison has to stay above the push below.
  EXPECT_EQ(refused.messages, c.messages);
  EXPECT_EQ(refused.pending_calls.size(), 2u);
  EXPECT_TRUE(refused.exchanges.empty());

  c.push_tool_results(results);
  // System, user, one assistant message with both calls, and two tool messages.
  ASSERT_EQ(c.messages.size(), 5u) << c.messages;
  EXPECT_EQ(c.messages[2].at("tool_calls").size(), 2u);
  EXPECT_EQ(c.messages[2].at("content"), "two tools");
  EXPECT_EQ(c.messages[4].at("tool_call_id"), "b");
  EXPECT_TRUE(c.pending_text.empty());
  EXPECT_TRUE(c.pending_calls.empty());
  const json::Value pushed = c.messages;
  c.rebuild("sys", std::nullopt);
  // Appending as results arrive and rendering everything again from the history and exchanges must
  // give the same messages; a change to one path needs the same change in the other.
  EXPECT_EQ(c.messages, pushed);
  // Passing no limit gives the default of 2048.
  EXPECT_EQ(c.output_limit, 2048u);
}

}  // namespace
