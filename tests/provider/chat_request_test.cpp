/*
 * Pins down how chat requests and their messages are read from JSON and written back. Small
 * helpers wrap a fragment in an otherwise valid request, so that a case shows just the part it is
 * about. Reading is tested from text and from a parsed value, in object and in array form, with
 * the exact wording of the errors. Writing is tested against literal texts, which fixes the order
 * of the fields, and then read back and compared with the original.
 */
#include "provider/chat_request.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error_of.h"

namespace tovra::provider {
namespace {

class ChatRequestTest : public ::testing::Test {};

// The reader's message, or "" when `fn` succeeds.
using test::error_of;

// A valid tool entry with its five fields. The arguments are a string that holds JSON, not a
// nested object, hence the escaped quotes.
const char* kTool = R"({"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}","result":"{}","failed":false})";

// The members are pasted right after the messages array, so they must begin with a comma. Naming
// connectionId, model or messages again makes a duplicate field.
std::string request_with(const std::string& members) {
  return R"({"connectionId":"c","model":"m","messages":[])" + members + "}";
}

std::string request_with_message(const std::string& message) {
  return R"({"connectionId":"c","model":"m","messages":[)" + message + "]}";
}

// Puts the tool into the tools of a single user message, which is itself valid, so an error can
// come only from the tool.
std::string request_with_tool(const std::string& tool) {
  return request_with_message(R"({"role":"user","content":"x","tools":[)" + tool + "]}");
}

TEST_F(ChatRequestTest, MinimalObjectTakesDefaultsAndWritesNullsButNoHistoryVersion) {
  const auto r = ChatRequest::from_json_text(R"({"connectionId":"c","model":"m","messages":[]})");
  EXPECT_EQ(r.connection_id, "c");
  EXPECT_EQ(r.model, "m");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.history_version);
  EXPECT_FALSE(r.effort);
  EXPECT_FALSE(r.speed);
  EXPECT_FALSE(r.project_path);
  EXPECT_EQ(r.max_turns, 24u);
  // The unset fields differ in writing: effort, speed and projectPath appear as null, while
  // historyVersion is left out.
  EXPECT_EQ(r.to_json(),
            R"({"connectionId":"c","model":"m","messages":[],"effort":null,"speed":null,"projectPath":null,"maxTurns":24})");
}

// Each case is a whole request text: either it reads, or it fails and the
// reader's message starts with `error`.
TEST_F(ChatRequestTest, ReadingAcceptsAndRejects) {
  // The default for error lets the accepted rows end after true.
  struct Case {
    std::string text;
    bool ok;
    std::string error = "";
  };
  // The limits are tried from both sides: 18446744073709551615 is the largest u64 and reads, one
  // more no longer counts as an integer and fails as a wrong type. For the u8, 255 reads and 256
  // is an invalid value. A float is refused even when it is whole, as 24.0 shows.
  const Case cases[] = {
      // maxTurns: only a non-negative integer; bounds are checked by the run.
      {request_with(R"(,"maxTurns":null)"), false, "invalid type: null, expected u64"},
      {request_with(R"(,"maxTurns":-1)"), false, "invalid value: integer `-1`, expected u64"},
      {request_with(R"(,"maxTurns":24.5)"), false, "invalid type: floating point `24.5`, expected u64"},
      {request_with(R"(,"maxTurns":24.0)"), false, "invalid type: floating point `24.0`, expected u64"},
      {request_with(R"(,"maxTurns":1e3)"), false, "invalid type"},
      {request_with(R"(,"maxTurns":"24")"), false, "invalid type: string \"24\", expected u64"},
      {request_with(R"(,"maxTurns":0)"), true},
      {request_with(R"(,"maxTurns":1000)"), true},
      {request_with(R"(,"maxTurns":18446744073709551615)"), true},
      {request_with(R"(,"maxTurns":18446744073709551616)"), false, "invalid type"},
      // historyVersion: u8 or null.
      {request_with(R"(,"historyVersion":256)"), false, "invalid value: integer `256`, expected u8"},
      {request_with(R"(,"historyVersion":-1)"), false, "invalid value: integer `-1`, expected u8"},
      {request_with(R"(,"historyVersion":255)"), true},
      {request_with(R"(,"historyVersion":0)"), true},
      {request_with(R"(,"historyVersion":null)"), true},
      // Options are any text; their meaning is checked later.
      {request_with(R"(,"effort":"ludicrous","speed":"warp")"), true},
      {request_with(R"(,"effort":3)"), false, "invalid type: integer `3`, expected a string"},
      {request_with(R"(,"projectPath":null)"), true},
      // Unknown keys with any value are skipped; repeats are not.
      {request_with(R"(,"extra":{"deep":[1,{"x":null}]})"), true},
      {request_with(R"(,"model":"m")"), false, "duplicate field `model`"},
      {request_with(R"(,"maxTurns":3,"maxTurns":3)"), false, "duplicate field `maxTurns`"},
      // Required fields, in declared order.
      {R"({"model":"m"})", false, "missing field `connectionId`"},
      {R"({"connectionId":"c","model":"m"})", false, "missing field `messages`"},
      {R"({"connectionId":null,"model":"m","messages":[]})", false, "invalid type: null, expected a string"},
      {R"({"connectionId":"c","model":"m","messages":null})", false, "invalid type: null, expected a sequence"},
      // Messages.
      {request_with_message(R"({"role":"system","content":"x"})"), true},
      {request_with_message(R"({"role":"user","content":"x","tools":[]})"), true},
      {request_with_message(R"({"role":"user","content":"x","tools":null})"), false, "invalid type: null"},
      {request_with_message(R"({"role":"user","content":["x"]})"), false, "invalid type: sequence, expected a string"},
      {request_with_message(R"({"role":"user","content":{"t":1}})"), false, "invalid type: map, expected a string"},
      {request_with_message(R"({"role":"user","content":"x","mood":{"a":1}})"), true},
      {request_with_message(R"({"role":"user"})"), false, "missing field `content`"},
      {request_with_message(R"({"role":"user","role":"user","content":"x"})"), false, "duplicate field `role`"},
      {request_with_message(R"(["user","x"])"), true},
      {request_with_message(R"(["user","x",[],1])"), false, "trailing characters"},
      // Historical tools: strict.
      {request_with_tool(kTool), true},
      {request_with_tool(R"({"id":"c1","name":"n","arguments":"{}","result":"{}","failed":true,"x":1})"), false,
       "unknown field `x`, expected one of `id`, `name`, `arguments`, `result`, `failed`"},
      {request_with_tool(R"({"id":"c1","name":"n","arguments":{},"result":"{}","failed":true})"), false,
       "invalid type: map, expected a string"},
      {request_with_tool(R"({"id":"c1","name":"n","arguments":"{}","result":"{}","failed":0})"), false,
       "invalid type: integer `0`, expected a boolean"},
      {request_with_tool(R"({"id":"c1","name":"n","arguments":"{}","result":"{}","failed":"false"})"), false,
       "invalid type: string \"false\", expected a boolean"},
      {request_with_tool(R"({"id":"c1","name":"n","arguments":"{}","result":"{}"})"), false,
       "missing field `failed`"},
      {request_with_tool(R"(["c1","n","{}","{}"])"), false,
       "invalid length 4, expected struct HistoricalTool with 5 elements"},
      {request_with_tool(R"(["c1","n","{}","{}",false,1])"), false, "trailing characters"},
      {request_with_tool(R"(["c1","n","{}","{}",false])"), true},
      // Array forms of the request.
      {R"(["c","m",[]])", true},
      {R"(["c","m",[],1,"low","flex","/p",3])", true},
      {R"(["c","m",[],1,"low","flex","/p",3,4])", false, "trailing characters"},
      {R"(["c","m"])", false, "invalid length 2, expected struct ChatRequest with 8 elements"},
      // Other JSON kinds.
      {R"("request")", false, "invalid type: string \"request\", expected struct ChatRequest"},
      {"12", false, "invalid type: integer `12`, expected struct ChatRequest"},
      {"true", false, "invalid type: boolean `true`, expected struct ChatRequest"},
      {"null", false, "invalid type: null, expected struct ChatRequest"},
      // Empty texts pass here.
      {R"({"connectionId":"","model":"","messages":[{"role":"","content":""}],"effort":""})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parsed request is dropped here; the case is about whether reading throws and with which
    // message.
    const std::string error = error_of([&] { ChatRequest::from_json_text(c.text); });
    if (c.ok) {
      EXPECT_EQ(error, "");
    } else {
      // Only the start is compared, since errors from text end in a position. A row can thus give
      // just "invalid type" where the rest is left open. substr cuts to the shorter length, so a
      // message shorter than expected fails the comparison and does not throw.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
  }
}

TEST_F(ChatRequestTest, TextErrorsCarryPositionValueErrorsDoNot) {
  // The column is that of the last letter of null: 45 characters up to the end of the empty
  // messages array, 12 for the comma, key and colon, and 4 for null make 61.
  const std::string text = request_with(R"(,"maxTurns":null)");
  EXPECT_EQ(error_of([&] { ChatRequest::from_json_text(text); }),
            "invalid type: null, expected u64 at line 1 column 61");
  // A parsed value no longer knows where it stood in the text, so the same error comes without a
  // position.
  EXPECT_EQ(error_of([&] { ChatRequest::from_json(json::parse(text)); }), "invalid type: null, expected u64");
}

// The positions are connectionId, model, messages, historyVersion, effort, speed, projectPath,
// maxTurns. The first three are required: the table above has an array of two refused.
TEST_F(ChatRequestTest, ArrayFormsReadByPosition) {
  const auto minimal = ChatRequest::from_json_text(R"(["c","m",[]])");
  EXPECT_EQ(minimal.connection_id, "c");
  EXPECT_EQ(minimal.max_turns, 24u);
  EXPECT_TRUE(minimal.messages.empty());

  // The inner message is an array too, and leaves out its third element, the tools, which then
  // read as empty.
  const auto full = ChatRequest::from_json_text(R"(["c","m",[["user","hi"]],1,"low","flex","/p",3])");
  // Comparing an optional with a plain value also checks that it is set: an empty one equals no
  // value.
  EXPECT_EQ(full.history_version, 1);
  EXPECT_EQ(full.effort, "low");
  EXPECT_EQ(full.speed, "flex");
  EXPECT_EQ(full.project_path, "/p");
  EXPECT_EQ(full.max_turns, 3u);
  ASSERT_EQ(full.messages.size(), 1u);
  EXPECT_EQ(full.messages[0].role, "user");
  EXPECT_TRUE(full.messages[0].tools.empty());

  // A shorter array leaves the later fields at their defaults.
  const auto partial = ChatRequest::from_json_text(R"(["c","m",[],null,"high"])");
  // The null in fourth place stands for an unset historyVersion; it is needed there to reach
  // effort in the fifth.
  EXPECT_FALSE(partial.history_version);
  EXPECT_EQ(partial.effort, "high");
  EXPECT_EQ(partial.max_turns, 24u);
}

TEST_F(ChatRequestTest, ParsedValueFormsMatchTextForms) {
  const std::string text = R"({"connectionId":"c","model":"m","messages":[{"role":"user","content":"x","tools":[)" +
                           std::string(kTool) + R"(]}],"historyVersion":1,"maxTurns":5})";
  // Compares whole requests, nested tool included, so the two ways of reading cannot drift apart
  // in a field that equality covers.
  EXPECT_EQ(ChatRequest::from_json(json::parse(text)), ChatRequest::from_json_text(text));
  EXPECT_EQ(error_of([] { ChatRequest::from_json(json::Value("x")); }),
            "invalid type: string \"x\", expected struct ChatRequest");
}

TEST_F(ChatRequestTest, MessagesWithoutAndWithEmptyToolsAreTheSame) {
  const auto a = Message::from_json_text(R"({"role":"user","content":"x"})");
  const auto b = Message::from_json_text(R"({"role":"user","content":"x","tools":[]})");
  EXPECT_EQ(a, b);
  // An empty tools list is not written at all, so a message read with "tools":[] comes out shorter
  // than it went in.
  EXPECT_EQ(b.to_json(), R"({"role":"user","content":"x"})");
}

TEST_F(ChatRequestTest, WritesEveryFieldAndReadsItBack) {
  // speed is the one field left unset, so the expected text shows a null among written values. One
  // message has a tool and one has none, which covers both ways of writing a message.
  ChatRequest r;
  r.connection_id = "C0FFEE";
  r.model = "gpt";
  r.history_version = 2;
  r.effort = "high";
  r.project_path = "/work/é";
  r.max_turns = 40;
  r.messages.push_back(Message{"user", "hi", {}});
  r.messages.push_back(Message{"assistant", "ok", {HistoricalTool{"c1", "ls", "{}", "[1]", true}}});
  const std::string text = r.to_json();
  EXPECT_EQ(text,
            R"({"connectionId":"C0FFEE","model":"gpt","messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"ok","tools":[{"id":"c1","name":"ls","arguments":"{}","result":"[1]",)"
            R"("failed":true}]}],"historyVersion":2,"effort":"high","speed":null,"projectPath":"/work/é","maxTurns":40})");
  // Reading back must turn the null speed into an unset one again, or the two requests would
  // differ.
  EXPECT_EQ(ChatRequest::from_json_text(text), r);

  std::string messages;
  write_messages(messages, r.messages);
  // Cuts the messages array out of the full text. The first '[' opens it, as no value before it
  // holds a bracket. The second search finds the closing bracket by the key that follows it, which
  // skips the bracket inside the tool's "[1]"; the + 1 keeps that closing bracket in the slice.
  EXPECT_EQ(messages, text.substr(text.find('['), text.find("],\"historyVersion") - text.find('[') + 1));
}

TEST_F(ChatRequestTest, StringEscapes) {
  // content holds the raw characters, written the JSON string expected for them, with its quotes.
  struct Case {
    std::string content;
    std::string written;
  };
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {"\x1f", R"("\u001f")"},
      {"\"\\", R"("\"\\")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"héllo ✓", R"("héllo ✓")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const Message m{"user", c.content, {}};
    const std::string text = m.to_json();
    EXPECT_EQ(text, R"({"role":"user","content":)" + c.written + "}");
    // Reading the written text must give back the raw characters, so the escapes are checked in
    // both directions.
    EXPECT_EQ(Message::from_json_text(text), m);
  }
}

}  // namespace
}  // namespace tovra::provider
