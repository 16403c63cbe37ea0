/*
 * Builds a Session from a connection and a chat request for one provider kind at a time, then
 * checks the conversation and request body it holds as exact JSON. The constructor lays out
 * instructions and history in the shape of that provider. The later calls (output limit,
 * parameters, tools, tool results, compaction) edit the same body in place, so their order shows
 * in the member order that the tests compare. Rejected input is checked by its error text, and in
 * some cases by the conversation staying as it was.
 */
#include "harness/native/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_of.h"
#include "support/json_write.h"

namespace tovra::harness::native {
namespace {

using config::ProviderKind;
using json::Value;
using test::error_of;

config::Connection connection(ProviderKind kind) {
  config::Connection c;
  c.id = *Uuid::parse("0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a");
  c.name = "Work";
  c.provider = kind;
  c.model_id = "m";
  // Only the compatible kind gets a base URL here; the other kinds leave stored_base_url unset.
  if (kind == ProviderKind::kOpenaiCompatible) c.stored_base_url = "http://127.0.0.1:1/v1";
  return c;
}

provider::Message message(std::string role, std::string content, std::vector<provider::HistoricalTool> tools = {}) {
  return provider::Message{std::move(role), std::move(content), std::move(tools)};
}

provider::ChatRequest request(std::vector<provider::Message> messages, std::string model = "gpt-5") {
  provider::ChatRequest r;
  r.connection_id = "0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a";
  r.model = std::move(model);
  r.messages = std::move(messages);
  // The history version is set only when some message carries recorded tools, so plain chats keep
  // the default value.
  for (const auto& m : r.messages)
    if (!m.tools.empty()) r.history_version = 1;
  return r;
}

// One successful call and one failed call. Arguments and results are JSON text, not plain text:
// the first result is a quoted JSON string and the second an object, which lets the replay tests
// see how each is turned into provider text.
std::vector<provider::HistoricalTool> two_tools() {
  return {{"call_1", "read_file", R"({"path":"a"})", R"("text")", false},
          {"call_2", "list_files", R"({})", R"({"n":1})", true}};
}

std::string dump(const std::vector<Value>& items) { return json::dump(Value(items)); }

// Returns member names in stored order, so a test can check where a member sits and not just that
// it exists.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(NativeSessionTest, NewPerFamily) {
  {
    // This family carries the instructions as a system message at index 0, ahead of the history.
    Session s(connection(ProviderKind::kOpenrouter), request({message("user", "a"), message("assistant", "b")}),
              "INSTR");
    EXPECT_EQ(dump(s.conversation()),
              R"([{"role":"system","content":"INSTR"},{"role":"user","content":"a"},{"role":"assistant","content":"b"}])");
    // One start index per request message plus a final end index. The system message takes 0, so
    // the user message starts at 1, the assistant message at 2, and the conversation ends at 3.
    EXPECT_EQ(s.positions(), (std::vector<std::size_t>{1, 2, 3}));
    // No output cap is written by default for this kind, unlike the 8192 seen in the blocks below.
    EXPECT_FALSE(s.body().contains("max_tokens"));
    EXPECT_EQ(s.path(), "chat/completions");
    EXPECT_EQ(s.request_limit(), 2'000'000u);
  }
  {
    Session s(connection(ProviderKind::kOpenai), request({message("user", "a")}), "INSTR");
    // Instructions are a member of the body here and not an input item, which is why the positions
    // below start at 0.
    EXPECT_EQ(keys(s.body()), (std::vector<std::string>{"model", "instructions", "input", "stream", "store",
                                                        "include", "max_output_tokens"}));
    EXPECT_EQ(s.body()["instructions"], "INSTR");
    EXPECT_EQ(json::dump(s.body()["include"]), R"(["reasoning.encrypted_content"])");
    EXPECT_EQ(s.body()["max_output_tokens"], 8192);
    EXPECT_EQ(s.positions(), (std::vector<std::size_t>{0, 1}));
  }
  {
    Session s(connection(ProviderKind::kGemini), request({message("user", "a")}, "gemini-x"), "INSTR");
    EXPECT_EQ(json::dump(s.body()["systemInstruction"]), R"({"parts":[{"text":"INSTR"}]})");
    // The output cap sits inside generationConfig, which is added after the other members.
    EXPECT_EQ(keys(s.body()).back(), "generationConfig");
    EXPECT_EQ(json::dump(s.body()["generationConfig"]), R"({"maxOutputTokens":8192})");
    EXPECT_EQ(s.conversation_key(), "contents");
  }
  {
    Session s(connection(ProviderKind::kOllama), request({message("user", "a")}, "llama"), "INSTR");
    EXPECT_EQ(keys(s.body()).back(), "options");
    EXPECT_EQ(json::dump(s.body()["options"]), R"({"num_predict":8192})");
    // Ollama also takes the instructions as the first message, so the single user message spans
    // positions 1 to 2.
    EXPECT_EQ(s.conversation().front()["content"], "INSTR");
    EXPECT_EQ(s.positions(), (std::vector<std::size_t>{1, 2}));
  }
  {
    Session s(connection(ProviderKind::kAnthropic), request({message("user", "a")}, "claude"), "INSTR");
    EXPECT_EQ(s.body()["system"], "INSTR");
    EXPECT_EQ(s.body()["max_tokens"], 8192);
  }
}

TEST(NativeSessionTest, ReplaysRecordedTools) {
  // Same two recorded calls each time; only the assistant's closing text varies, because an empty
  // text must not produce an item of its own.
  const auto history = [](std::string content) {
    return request({message("user", "go"), message("assistant", std::move(content), two_tools())}, "claude");
  };
  {
    Session s(connection(ProviderKind::kAnthropic), history(""), "I");
    // Both calls share one assistant item and both results share the user item after it. The
    // recorded result "text" loses its JSON quotes, while the object result is sent as its
    // serialized text.
    EXPECT_EQ(dump(s.conversation()),
              R"([{"role":"user","content":"go"},)"
              R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"read_file","input":{"path":"a"}},)"
              R"({"type":"tool_use","id":"call_2","name":"list_files","input":{}}]},)"
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":[{"type":"text","text":"text"}],"is_error":false},)"
              R"({"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"{\"n\":1}"}],"is_error":true}]}])");
    // The assistant message became two items, 1 and 2, so the end position is 3 although the
    // request had only two messages.
    EXPECT_EQ(s.positions(), (std::vector<std::size_t>{0, 1, 3}));
  }
  {
    Session s(connection(ProviderKind::kAnthropic), history("Done."), "I");
    // Text recorded with the tools comes after their results, as a fourth item. The assistant
    // message now covers items 1 to 3.
    ASSERT_EQ(s.conversation().size(), 4u);
    EXPECT_EQ(json::dump(s.conversation()[3]), R"({"role":"assistant","content":"Done."})");
    EXPECT_EQ(s.positions(), (std::vector<std::size_t>{0, 1, 4}));
  }
  {
    auto r = history("Done.");
    r.model = "gpt-5";
    Session s(connection(ProviderKind::kOpenai), r, "I");
    // Each call and each output is an item of its own, with all calls before all outputs, tied
    // together by call_id. Arguments stay a JSON string, and the failed state of call_2 is not
    // written.
    EXPECT_EQ(dump(s.conversation()),
              R"([{"role":"user","content":"go"},)"
              R"({"type":"function_call","call_id":"call_1","name":"read_file","arguments":"{\"path\":\"a\"}"},)"
              R"({"type":"function_call","call_id":"call_2","name":"list_files","arguments":"{}"},)"
              R"({"type":"function_call_output","call_id":"call_1","output":"text"},)"
              R"({"type":"function_call_output","call_id":"call_2","output":"{\"n\":1}"},)"
              R"({"role":"assistant","content":"Done."}])");
  }
  {
    Session s(connection(ProviderKind::kOpenaiCompatible), history(""), "I");
    // Index 0 is the system message and 1 the user message. Empty text becomes null when tool
    // calls are present, and arguments are sent as a string.
    EXPECT_EQ(json::dump(s.conversation()[2]),
              R"({"role":"assistant","content":null,"tool_calls":[)"
              R"({"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
              R"({"id":"call_2","type":"function","function":{"name":"list_files","arguments":"{}"}}]})");
    EXPECT_EQ(json::dump(s.conversation()[3]), R"({"role":"tool","tool_call_id":"call_1","content":"text"})");
    // The assistant message takes item 2 for its calls and items 3 and 4 for the two results, so
    // it ends at 5.
    EXPECT_EQ(s.positions(), (std::vector<std::size_t>{1, 2, 5}));
  }
  {
    Session s(connection(ProviderKind::kOllama), history(""), "I");
    // In contrast to the chat form above, empty content stays an empty string, arguments are real
    // objects and the calls have no ids. A result names its tool instead.
    EXPECT_EQ(json::dump(s.conversation()[2]),
              R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a"}}},)"
              R"({"function":{"name":"list_files","arguments":{}}}]})");
    EXPECT_EQ(json::dump(s.conversation()[4]), R"({"role":"tool","tool_name":"list_files","content":"{\"n\":1}"})");
  }
}

TEST(NativeSessionTest, OutputLimitParametersAndTools) {
  Session gemini(connection(ProviderKind::kGemini), request({message("user", "a")}, "g"), "I");
  // Clearing the limit removes the cap but leaves its enclosing object in the body, empty.
  gemini.set_output_limit(std::nullopt);
  EXPECT_EQ(json::dump(gemini.body()["generationConfig"]), "{}");

  Session anthropic(connection(ProviderKind::kAnthropic), request({message("user", "a")}, "c"), "I");
  anthropic.set_output_limit(1024);
  EXPECT_EQ(keys(anthropic.body()), (std::vector<std::string>{"model", "system", "messages", "stream", "max_tokens"}));
  EXPECT_EQ(anthropic.body()["max_tokens"], 1024);

  Session chat(connection(ProviderKind::kOpenrouter), request({message("user", "a")}), "I");
  // Allowed parameters become top-level body members. Setting store to false is accepted because
  // it matches the rule that storage stays off; true is refused just below.
  chat.set_parameters(json::parse(R"({"store":false,"service_tier":"flex","reasoning":{"effort":"low"}})"));
  EXPECT_EQ(chat.body()["store"], false);
  EXPECT_EQ(chat.body()["service_tier"], "flex");
  EXPECT_EQ(error_of([&] { chat.set_parameters(json::parse(R"({"store":true})")); }),
            "Response storage must remain disabled.");
  EXPECT_EQ(error_of([&] { chat.set_parameters(json::parse(R"({"temperature":0})")); }),
            "Unsupported host provider parameter: temperature");
  EXPECT_EQ(error_of([&] { chat.set_parameters(json::parse("[]")); }), "Provider parameters must be an object.");

  // additionalProperties appears at two depths on purpose: on the schema itself and on the nested
  // property p.
  const Value schema = json::parse(
      R"({"type":"object","properties":{"p":{"type":"object","additionalProperties":true}},"required":["p"],"additionalProperties":false})");
  std::vector<driver::ToolDefinition> five(5, driver::ToolDefinition{"read_file", "Reads.", schema});
  gemini.set_tools(five);
  // The five definitions are grouped into one tools element, as a list of five declarations, and
  // not spread over five elements.
  ASSERT_EQ(gemini.body()["tools"].size(), 1u);
  const Value& declarations = gemini.body()["tools"][0]["functionDeclarations"];
  ASSERT_EQ(declarations.size(), 5u);
  // Only the outermost additionalProperties is dropped for Gemini; the one inside property p must
  // survive.
  EXPECT_FALSE(declarations[0]["parameters"].contains("additionalProperties"));
  EXPECT_TRUE(declarations[0]["parameters"]["properties"]["p"].contains("additionalProperties"));
  // An empty tool list removes the member altogether instead of leaving an empty array.
  gemini.set_tools({});
  EXPECT_FALSE(gemini.body().contains("tools"));

  Session responses(connection(ProviderKind::kOpenai), request({message("user", "a")}), "I");
  responses.set_tools({driver::ToolDefinition{"t", "", schema}});
  // The tool was given an empty description, so no description member is written.
  EXPECT_EQ(keys(responses.body()["tools"][0]), (std::vector<std::string>{"type", "name", "parameters", "strict"}));
  EXPECT_EQ(keys(responses.body()).back(), "tools");
  // Removing a member moves the last member into its place.
  responses.set_output_limit(100);
  // Before the call max_output_tokens was at index 6 and tools at 7. Removing the cap moves tools
  // to 6, and the new cap is then appended at 7.
  EXPECT_EQ(keys(responses.body()), (std::vector<std::string>{"model", "instructions", "input", "stream", "store",
                                                              "include", "tools", "max_output_tokens"}));
  // Removing tools from index 6 pulls the cap back into that place; members before it, such as
  // include at 5, do not move.
  responses.set_tools({});
  EXPECT_EQ(keys(responses.body()).back(), "max_output_tokens");
  EXPECT_EQ(keys(responses.body())[5], "include");
}

// A successful result of the tool "shot" whose JSON value is the string "ok"; tests vary just the
// id and the images.
provider::ToolResult record(std::string id, std::vector<provider::Image> images = {}) {
  return provider::ToolResult{std::move(id), "shot", "{}", std::move(images), Value("ok"), false};
}

TEST(NativeSessionTest, ResultsPerFamily) {
  const provider::Image png{"image/png", "AAAA"};
  {
    Session s(connection(ProviderKind::kOpenrouter), request({message("user", "a")}), "I");
    s.results({record("c1"), record("c2", {png})});
    // Skips the system and user messages that the constructor wrote, leaving what results() added.
    std::vector<Value> tail(s.conversation().begin() + 2, s.conversation().end());
    // Tool messages carry only the text. The image follows in a user message after both results,
    // with a line naming the tool and call it came from.
    EXPECT_EQ(dump(tail),
              R"([{"role":"tool","tool_call_id":"c1","content":"ok"},{"role":"tool","tool_call_id":"c2","content":"ok"},)"
              R"J({"role":"user","content":[{"type":"text","text":"Images returned by tool shot (c2)"},)J"
              R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])");
  }
  {
    Session s(connection(ProviderKind::kGemini), request({message("user", "a")}, "g"), "I");
    s.results({record("c1", {png, png}), record("tovra-x-1")});
    // Here images follow their own response inside the same user item, before the next response.
    // The id c1 is sent, but tovra-x-1 is left out.
    EXPECT_EQ(json::dump(s.conversation().back()),
              R"({"role":"user","parts":[{"functionResponse":{"name":"shot","response":"ok","id":"c1"}},)"
              R"({"inlineData":{"mimeType":"image/png","data":"AAAA"}},{"inlineData":{"mimeType":"image/png","data":"AAAA"}},)"
              R"({"functionResponse":{"name":"shot","response":"ok"}}]})");
    // An empty list of results still appends an item, with no parts in it.
    s.results({});
    EXPECT_EQ(json::dump(s.conversation().back()), R"({"role":"user","parts":[]})");
  }
  {
    Session s(connection(ProviderKind::kAnthropic), request({message("user", "a")}, "c"), "I");
    s.results({});
    EXPECT_EQ(json::dump(s.conversation().back()), R"({"role":"user","content":[]})");
    const std::size_t before = s.conversation().size();
    // Media types are matched exactly, including case. A valid record precedes the bad one to show
    // that a failing call appends nothing at all, not even the results it had already accepted.
    for (const char* bad : {"image/jpg", "IMAGE/PNG"}) {
      EXPECT_EQ(error_of([&] { s.results({record("ok"), record("c", {provider::Image{bad, "A"}})}); }),
                "Unsupported image media type.");
      EXPECT_EQ(s.conversation().size(), before);
    }
  }
}

TEST(NativeSessionTest, CompactPrefix) {
  std::vector<provider::Message> six;
  for (int i = 0; i < 6; ++i) six.push_back(message(i % 2 ? "assistant" : "user", std::to_string(i)));
  Session chat(connection(ProviderKind::kOpenrouter), request(six), "I");
  ASSERT_EQ(chat.conversation().size(), 7u);
  // Seven items: the system message at 0 and texts "0" to "5" at 1 to 6. A boundary of 5 replaces
  // items 1 to 4 with the summary and keeps "4" and "5". The return value is the summary's index,
  // 1, since the system message is kept.
  EXPECT_EQ(chat.compact_prefix(5, "S"), 1u);
  EXPECT_EQ(dump(chat.conversation()),
            R"([{"role":"system","content":"I"},{"role":"user","content":"S"},)"
            R"({"role":"user","content":"4"},{"role":"assistant","content":"5"}])");

  Session anthropic(connection(ProviderKind::kAnthropic), request({message("user", "a")}, "c"), "I");
  // With no system item, boundary 0 is valid: nothing is removed and the summary goes in front.
  EXPECT_EQ(anthropic.compact_prefix(0, "S"), 0u);
  EXPECT_EQ(dump(anthropic.conversation()), R"([{"role":"user","content":"S"},{"role":"user","content":"a"}])");
  // The conversation holds two items by now, so boundary 3 lies past its end.
  EXPECT_NE(error_of([&] { anthropic.compact_prefix(3, "S"); }), "");

  Session gemini(connection(ProviderKind::kGemini), request({message("user", "a")}, "g"), "I");
  // A boundary equal to the size is accepted and leaves just the summary.
  gemini.compact_prefix(1, "S");
  EXPECT_EQ(dump(gemini.conversation()), R"([{"role":"user","parts":[{"text":"S"}]}])");
  // Boundary 0 would fall before the system message, which compaction keeps, so it is refused for
  // this family.
  EXPECT_EQ(error_of([&] { chat.compact_prefix(0, "S"); }), "Invalid native compaction boundary.");
}

TEST(NativeSessionTest, Failures) {
  // The recorded tools that other kinds replay make a Gemini session fail to construct; only the
  // presence of an error is checked, not its text.
  EXPECT_EQ(error_of([] {
              auto r = request({message("user", "a"), message("assistant", "", two_tools())}, "g");
              Session(connection(ProviderKind::kGemini), r, "I");
            }).empty(),
            false);
  auto bad_args = two_tools();
  // Unfinished JSON: it cannot become the object that the Anthropic form needs as a call's input.
  bad_args[0].arguments = "{";
  EXPECT_NE(error_of([&] { Session(connection(ProviderKind::kAnthropic), request({message("assistant", "", bad_args)}, "c"), "I"); }),
            "");
  EXPECT_EQ(error_of([] { Session(connection(ProviderKind::kOpenrouter), request({}), "I"); }),
            "A chat requires user and assistant messages (maximum 1,000).");
}

TEST(NativeSessionTest, RequireToolFieldAndResultPart) {
  // An empty string counts as missing, and so does a value that is not an object. The error names
  // the requested field.
  EXPECT_EQ(error_of([] { require_tool_field(json::parse(R"({"id":""})"), "id"); }), "Missing tool id.");
  EXPECT_EQ(error_of([] { require_tool_field(Value(3), "name"); }), "Missing tool name.");
  EXPECT_EQ(require_tool_field(json::parse(R"({"id":"x"})"), "id"), "x");

  auto part = tool_result_part(record(""));
  // An empty id is replaced by a generated one with the call_ prefix; the given id c9 below is
  // kept.
  EXPECT_TRUE(part.id.starts_with("call_"));
  EXPECT_FALSE(part.call_id);
  auto kept = tool_result_part(provider::ToolResult{"c9", "t", "{}", {{"image/webp", "B"}}, json::parse("[1]"), true});
  EXPECT_EQ(kept.id, "c9");
  // The result's JSON value comes first and its images follow, with the media type text turned
  // into an enum value.
  ASSERT_EQ(kept.content.size(), 2u);
  EXPECT_EQ(std::get<driver::JsonContent>(kept.content[0]).value, json::parse("[1]"));
  EXPECT_EQ(std::get<driver::ImageData>(kept.content[1]).media_type, driver::ImageMediaType::kWebp);
  EXPECT_EQ(error_of([] { tool_result_part(provider::ToolResult{"c", "", "{}", {}, Value(1), false}); }),
            "a tool name cannot be empty");
}

}  // namespace
}  // namespace tovra::harness::native
