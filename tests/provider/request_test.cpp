/*
 * Checks how a chat request becomes the path and JSON body for each provider kind, and which error
 * stops it. The small builders make a connection and a request, `payload` turns the pair into a
 * path and body, and the tests compare the dumped text or the thrown message with a literal.
 * Golden bodies fix member order and escaping, tables cover the model settings and the order of
 * the checks, and the last test calls the historical tool converters directly. No state passes
 * between tests, as the shared messages are constant.
 */
#include "provider/request.h"

#include <gtest/gtest.h>

#include "common/error_of.h"
#include "support/json_write.h"

namespace tovra::provider {
namespace {

using config::ProviderKind;
using test::error_of;

config::Connection connection(ProviderKind kind) {
  config::Connection c;
  c.name = "Work";
  c.provider = kind;
  return c;
}

// Leaves effort, speed and history_version at their defaults, so a test that needs them sets them
// on the returned copy. The messages come by value, which lets one list serve many requests.
ChatRequest request(std::vector<Message> messages, std::string model = "m1") {
  ChatRequest r;
  r.connection_id = "c";
  r.model = std::move(model);
  r.messages = std::move(messages);
  return r;
}

// The quotes and the newline must come out escaped, while the check mark must come out as its own
// UTF-8 bytes. The two roles also show Gemini's renaming of "assistant" to "model".
const std::vector<Message> kTwo = {{"user", "Hi \"you\"\n", {}}, {"assistant", "Hello ✓", {}}};

// Path and body are joined by a space, so a single string comparison fails on a wrong endpoint, a
// moved member or changed escaping.
std::string body_of(ProviderKind kind, const ChatRequest& r) {
  const Payload p = payload(connection(kind), r);
  return p.path + " " + json::dump(p.body);
}

TEST(Payload, SystemPromptIsTheFixedText) {
  // The length is in bytes. Together with both ends it pins the prompt without repeating it, so an
  // edit that changes the length must change this number too.
  EXPECT_EQ(SYSTEM_PROMPT.size(), 398u);
  EXPECT_TRUE(SYSTEM_PROMPT.starts_with("You are Tovra, a personal assistant in a native macOS app."));
  EXPECT_TRUE(SYSTEM_PROMPT.ends_with("or access other apps or services."));
}

TEST(Payload, GoldenBodiesOfEveryFamily) {
  // Holds the prompt as a JSON string with its quotes included, which is why the raw literals
  // below place it straight after a colon.
  const std::string sp = [] {
    std::string s;
    json::write_string(s, SYSTEM_PROMPT);
    return s;
  }();
  const std::string messages = R"([{"role":"user","content":"Hi \"you\"\n"},{"role":"assistant","content":"Hello ✓"}])";
  // `substr(1)` drops the opening bracket of `messages`, so the system message becomes the first
  // element of the same array.
  const std::string with_system = R"([{"role":"system","content":)" + sp + R"(},)" + messages.substr(1);
  EXPECT_EQ(body_of(ProviderKind::kOpenai, request(kTwo)),
            R"(responses {"model":"m1","instructions":)" + sp + R"(,"input":)" + messages + R"(,"stream":true,"store":false})");
  EXPECT_EQ(body_of(ProviderKind::kAnthropic, request(kTwo)),
            R"(messages {"model":"m1","system":)" + sp + R"(,"messages":)" + messages + R"(,"max_tokens":8192,"stream":true})");
  EXPECT_EQ(body_of(ProviderKind::kGemini, request(kTwo)),
            R"(gemini {"systemInstruction":{"parts":[{"text":)" + sp +
                R"(}]},"contents":[{"role":"user","parts":[{"text":"Hi \"you\"\n"}]},{"role":"model","parts":[{"text":"Hello ✓"}]}]})");
  EXPECT_EQ(body_of(ProviderKind::kOllama, request(kTwo)),
            R"(api/chat {"model":"m1","messages":)" + with_system + R"(,"stream":true})");
  // These kinds share one path and body shape. It differs from the Ollama body in the path alone.
  for (ProviderKind kind : {ProviderKind::kOpenaiCompatible, ProviderKind::kOpenrouter, ProviderKind::kTovra})
    EXPECT_EQ(body_of(kind, request(kTwo)), R"(chat/completions {"model":"m1","messages":)" + with_system + R"(,"stream":true})");

  // Effort and speed shape only OpenAI bodies, after "store".
  ChatRequest tuned = request(kTwo, "GPT-5");
  // The model is sent as "GPT-5", capitals kept, although the settings are accepted for it as for
  // "gpt-5".
  tuned.effort = "high";
  tuned.speed = "priority";
  EXPECT_EQ(body_of(ProviderKind::kOpenai, tuned),
            R"(responses {"model":"GPT-5","instructions":)" + sp + R"(,"input":)" + messages +
                R"(,"stream":true,"store":false,"reasoning":{"effort":"high"},"service_tier":"priority"})");
  // The right side has the same model but no effort or speed, so equality shows that both settings
  // leave this body untouched.
  EXPECT_EQ(body_of(ProviderKind::kAnthropic, tuned), body_of(ProviderKind::kAnthropic, request(kTwo, "GPT-5")));

  // Recorded tools are checked but never sent.
  ChatRequest history = request({{"user", "ls", {}}, {"assistant", "done", {{"call_1", "list_files", R"({"path":"."})", R"("ok")", false}}}});
  // Without this version the recorded tool would be refused as an invalid exchange, as the "tools
  // without version" case below shows.
  history.history_version = 1;
  EXPECT_EQ(body_of(ProviderKind::kOpenrouter, history),
            R"(chat/completions {"model":"m1","messages":[{"role":"system","content":)" + sp +
                R"(},{"role":"user","content":"ls"},{"role":"assistant","content":"done"}],"stream":true})");
}

TEST(Payload, OpenAIModelRules) {
  struct Case {
    std::string model;
    std::optional<std::string> effort, speed;
    std::string result;  // the reasoning and service tier members, or the error
  };
  // Effort and speed are judged separately: an unknown model refuses effort "low" but takes speed
  // "standard", which is sent as "default". Values are matched exactly, so "Flex" fails where
  // "flex" passes. Effort "none" depends on the model: gpt-5.6 takes it and gpt-5 does not.
  const Case cases[] = {
      {"gpt-5", std::nullopt, std::nullopt, ""},
      {"GPT-5", "low", std::nullopt, R"(,"reasoning":{"effort":"low"})"},
      {"gpt-5", "none", std::nullopt, "Unsupported reasoning effort."},
      {"gpt-5.6", "none", std::nullopt, R"(,"reasoning":{"effort":"none"})"},
      {"unknown-model", "low", std::nullopt, "Unsupported reasoning effort."},
      {"unknown-model", std::nullopt, "standard", R"(,"service_tier":"default")"},
      {"unknown-model", std::nullopt, "priority", "Unsupported speed for this model."},
      {"gpt-4.1", std::nullopt, "flex", "Unsupported speed for this model."},
      {"gpt-4.1", std::nullopt, "priority", R"(,"service_tier":"priority")"},
      {"o1", std::nullopt, "standard", R"(,"service_tier":"default")"},
      {"gpt-5", std::nullopt, "flex", R"(,"service_tier":"flex")"},
      {"gpt-5", std::nullopt, "Flex", "Unsupported speed for this model."},
      // Padding is sent as given, so the lookup finds nothing.
      {" gpt-5 ", "low", std::nullopt, "Unsupported reasoning effort."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ChatRequest r = request(kTwo, c.model);
    r.effort = c.effort;
    r.speed = c.speed;
    std::string got;
    const std::string error = error_of([&] {
      const std::string body = json::dump(payload(connection(ProviderKind::kOpenai), r).body);
      // 13 is the length of `"store":false`, so what remains is the text after that member, and
      // `pop_back` then removes the closing brace. For gpt-5 with effort "low" this leaves
      // `,"reasoning":{"effort":"low"}`, and with neither setting it leaves an empty string.
      got = body.substr(body.find("\"store\":false") + 13);
      got.pop_back();
    });
    // When `payload` throws, `got` was never assigned, so the message is compared instead. An
    // error text and a body fragment can share one column because the fragments start with a
    // comma.
    EXPECT_EQ(error.empty() ? got : error, c.result);
  }
}

// Several cases break more than one rule at once, and the expected message shows which check comes
// first. Swapping checks in `payload` can therefore fail here even if each check still works
// alone.
TEST(Payload, ChecksRunInOrder) {
  const std::string roles = "A chat requires user and assistant messages (maximum 1,000).";
  const std::string exchange = "Invalid historical tool exchange.";
  const std::string identity = "Invalid historical tool identity.";
  const HistoricalTool tool{"call_1", "list_files", "{}", "1", false};
  // The content is empty on purpose of the tool cases: an assistant message without text still
  // passes when its tools are valid, as "64-byte identity" shows.
  const auto assistant_with = [](std::vector<HistoricalTool> tools) { return Message{"assistant", "", std::move(tools)}; };
  const auto v1 = [](ChatRequest r) {
    r.history_version = 1;
    return r;
  };
  const auto long_text = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string name;
    ProviderKind kind;
    ChatRequest request;
    // Empty means the request must be accepted.
    std::string error;
  };
  // Message text whose compact history is exactly 16,000 bytes.
  const std::size_t fill = 16000 - std::string(R"([{"role":"user","content":""}])").size();
  std::vector<Message> thousand(1000, Message{"user", "x", {}});
  std::vector<Message> too_many(1001, Message{"user", "x", {}});
  std::vector<HistoricalTool> sixty_five;
  // The ids differ, so this list breaks the count limit and not the rule against reused ids, which
  // has another message.
  for (int i = 0; i < 65; ++i) sixty_five.push_back({"id" + std::to_string(i), "n", "{}", "1", false});
  // The empty history takes 30 bytes of JSON, so `fill` is 15,970 letters and one more goes over
  // 16,000. For kTovra, 4,772 letters make 4,802 bytes, which is refused there though far below
  // the limit used for kOllama. "size before tools" has both an oversized history and a tool on a
  // user message, and the size error wins. "id reused" puts the same id in two messages, so ids
  // must be unique across the whole history.
  const Case cases[] = {
      {"decision kind first", ProviderKind::kQuov, request({}, " "), "This is a decision model. Use decisions.evaluate instead of chat."},
      {"blank model", ProviderKind::kOpenai, request({}, " \u3000\t"), "Choose a model before sending."},
      {"no messages", ProviderKind::kOpenai, request({}), roles},
      {"1000 messages", ProviderKind::kOllama, request(thousand), ""},
      {"1001 messages", ProviderKind::kOllama, request(too_many), roles},
      {"system role", ProviderKind::kOllama, request({{"system", "x", {}}}), roles},
      {"capital role", ProviderKind::kOllama, request({{"User", "x", {}}}), roles},
      {"2,000,000 bytes", ProviderKind::kOllama, request({{"user", long_text(1'000'000), {}}, {"user", long_text(1'000'000), {}}}), ""},
      {"2,000,001 bytes", ProviderKind::kOllama, request({{"user", long_text(2'000'001), {}}}), "This conversation is too large. Start a new chat."},
      {"version 2", ProviderKind::kOllama, [&] { auto r = request(kTwo); r.history_version = 2; return r; }(), "Unsupported chat history version."},
      {"history at the limit", ProviderKind::kOllama, v1(request({{"user", long_text(fill), {}}})), ""},
      {"history over the limit", ProviderKind::kOllama, v1(request({{"user", long_text(fill + 1), {}}})),
       "Chat history exceeds the workspace context limit."},
      {"local history limit", ProviderKind::kTovra, v1(request({{"user", long_text(4800 - 29 + 1), {}}})),
       "Chat history exceeds the workspace context limit."},
      {"size before tools", ProviderKind::kOllama,
       v1(request({{"user", long_text(fill + 1), {tool}}})), "Chat history exceeds the workspace context limit."},
      {"tools without version", ProviderKind::kOllama, request({assistant_with({tool})}), exchange},
      {"tools for gemini", ProviderKind::kGemini, v1(request({assistant_with({tool})})), exchange},
      {"tools on a user message", ProviderKind::kOllama, v1(request({{"user", "x", {tool}}})), exchange},
      {"65 tools", ProviderKind::kOllama, v1(request({assistant_with(sixty_five)})), exchange},
      {"64-byte identity", ProviderKind::kAnthropic,
       v1(request({assistant_with({{std::string(64, 'i'), std::string(64, 'N'), "{}", "null", true}})})), ""},
      {"65-byte name", ProviderKind::kAnthropic, v1(request({assistant_with({{"i", std::string(65, 'n'), "{}", "1", false}})})), identity},
      {"empty id", ProviderKind::kAnthropic, v1(request({assistant_with({{"", "n", "{}", "1", false}})})), identity},
      {"dot in name", ProviderKind::kAnthropic, v1(request({assistant_with({{"i", "a.b", "{}", "1", false}})})), identity},
      {"colon in id", ProviderKind::kAnthropic, v1(request({assistant_with({{"a:b", "n", "{}", "1", false}})})), identity},
      {"non-ASCII id", ProviderKind::kAnthropic, v1(request({assistant_with({{"é", "n", "{}", "1", false}})})), identity},
      {"id reused", ProviderKind::kAnthropic,
       v1(request({assistant_with({tool}), {"user", "x", {}}, assistant_with({tool})})), identity},
      {"arguments an array", ProviderKind::kAnthropic, v1(request({assistant_with({{"i", "n", "[]", "1", false}})})),
       "Historical tool arguments must be an object."},
      {"result not JSON", ProviderKind::kAnthropic, v1(request({assistant_with({{"i", "n", "{}", "ok", false}})})),
       "expected value at line 1 column 1"},
      {"result a JSON string", ProviderKind::kAnthropic, v1(request({assistant_with({{"i", "n", "{}", "\"ok\"", false}})})), ""},
      {"retired check is last", ProviderKind::kOpenai, request({{"user", "x", {tool}}}), exchange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { payload(connection(c.kind), c.request); }), c.error);
  }
}

TEST(Payload, HistoricalToolsBecomeToolResults) {
  const std::vector<HistoricalTool> tools = {{"a", "read_file", R"({"path":"x"})", R"({"text":"hi"})", false},
                                             {"b", "run_command", "{}", "\"failed\"", true}};
  const auto records = convert_historical_tools(tools);
  ASSERT_EQ(records.size(), 2u);
  // The arguments stay as the original text, while the result is parsed into a JSON value.
  EXPECT_EQ(records[0], (ToolResult{"a", "read_file", R"({"path":"x"})", {}, json::parse(R"({"text":"hi"})"), false}));
  EXPECT_EQ(records[1].result, json::Value("failed"));
  EXPECT_TRUE(records[1].failed);
  // Malformed arguments surface the JSON parser's own message. Valid JSON of another type, such as
  // the 7 below, gets the "must be an object" message instead.
  EXPECT_EQ(error_of([] { historical_tool_arguments({"a", "n", "{", "1", false}); }), "EOF while parsing an object at line 1 column 1");
  // The first tool is valid, yet the bad second one makes the whole conversion throw, so no
  // partial list is returned.
  EXPECT_EQ(error_of([] { convert_historical_tools({{"a", "n", "{}", "1", false}, {"b", "n", "7", "1", false}}); }),
            "Historical tool arguments must be an object.");
  EXPECT_TRUE(convert_historical_tools({}).empty());
}

}  // namespace
}  // namespace tovra::provider
