// The llama.cpp shim through its C interface, on tiny generated models:
// loading and its failures, tokens, decision logits, and chat generation
// with scripted greedy output.
#include "yk.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/gguf_models.h"
#include "common/temp_dir.h"
#include "support/json.h"
#include "support/json_write.h"

namespace {

using tovra::test::make_gguf;
using tovra::test::qwen_chat_flags;
using tovra::test::TempDir;
using tovra::test::template_file;
using tovra::test::vocab_file;
namespace json = tovra::json;

// Takes a shim string: its text, freed.
std::string take(char* s) {
  EXPECT_NE(s, nullptr);
  std::string out = s ? s : "";
  yk_string_free(s);
  return out;
}

json::Value take_json(char* s) { return json::parse(take(s)); }

struct Loaded {
  yk_model* model = nullptr;
  std::string error;
};

Loaded load(const std::string& path, int32_t n_ctx, bool with_template, yk_cancel_callback cancel = nullptr,
            void* data = nullptr) {
  Loaded r;
  char* error = nullptr;
  r.model = yk_model_load(path.c_str(), n_ctx, with_template, cancel, data, &error);
  if (r.model == nullptr) r.error = take(error);
  else EXPECT_EQ(error, nullptr);
  return r;
}

bool always(void*) { return true; }
bool flag_set(void* data) { return static_cast<std::atomic<bool>*>(data)->load(); }

// Counts the tests made on the thread that called the shim; says "stop" from
// the second one on, which lands inside the first decode.
struct StopAfterFirst {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> calls{0};
  static bool test(void* data) {
    auto* self = static_cast<StopAfterFirst*>(data);
    return self->calls.fetch_add(1) >= 1;
  }
};

struct Events {
  std::vector<std::string> deltas;
  bool accept = true;
  static bool on(void* data, const char* text) {
    auto* self = static_cast<Events*>(data);
    json::Value v = json::parse(text);
    EXPECT_EQ(v.at("type"), "delta");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_FALSE(v.at("text").get<std::string>().empty());
    self->deltas.push_back(v.at("text").get<std::string>());
    return self->accept;
  }
};

json::Value chat(yk_model* m, const json::Value& request, Events* events = nullptr, yk_cancel_callback cancel = nullptr,
                 void* cancel_data = nullptr) {
  Events own;
  if (events == nullptr) events = &own;
  return take_json(yk_chat(m, json::dump(request).c_str(), cancel, cancel_data, Events::on, events));
}

json::Value user_says(const std::string& text, int64_t limit = 64) {
  json::Value r = json::Value::object();
  r["messages"] = json::Value::array({json::Value{{"role", "user"}, {"content", text}}});
  r["limit"] = limit;
  return r;
}

class Shim : public ::testing::Test {
 protected:
  // Every suite of this fixture shares the folder, so it starts afresh
  // after each one.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const std::filesystem::path& dir() {
    if (dir_ == nullptr) dir_ = new TempDir;
    return dir_->path();
  }
  // One model per set of flags for the whole suite.
  static std::string model(const std::string& name, const std::vector<std::string>& flags) {
    const auto path = dir() / name;
    if (!std::filesystem::exists(path)) return make_gguf(dir(), name, flags);
    return path.string();
  }
  static std::string dorvik() {
    return model("dorvik.gguf", {"--vocab", vocab_file("qwen2"), "--vocab-size", "151925", "--layers", "1", "--embd",
                                 "8", "--heads", "2", "--f16"});
  }
  static inline TempDir* dir_ = nullptr;
};

// ggml's CPU backend takes its graphs' scratch space from new[]; off a cache
// line, every vector access to it spans two lines.
TEST(ShimArrays, LargeArraysStartOnACacheLine) {
  for (const size_t size : {size_t{1} << 16, (size_t{1} << 16) + 3, size_t{7} << 20, size_t{300} << 20}) {
    std::unique_ptr<char[]> a(new char[size]);
    a[size - 1] = 1;  // the whole size is usable
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u) << size;
  }
  std::unique_ptr<char[]> small(new char[24]);
  EXPECT_NE(small.get(), nullptr);
}

TEST_F(Shim, FreeingNullDoesNothing) {
  yk_string_free(nullptr);
  yk_model_free(nullptr);
}

TEST_F(Shim, LoadFailuresReportTheirMessageAndLeaveNothingBehind) {
  const std::string good = model("plain.gguf", qwen_chat_flags({"Hi"}));
  ASSERT_FALSE(good.empty());
  const auto truncated = dir() / "truncated.gguf";
  {
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  // The architecture named in the header (the first key written) is one
  // llama.cpp does not know.
  const auto other_arch = dir() / "other-arch.gguf";
  {
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const size_t at = bytes.find("qwen2");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 5, "qwenx");
    std::ofstream(other_arch, std::ios::binary) << bytes;
  }
  const auto not_gguf = dir() / "text.gguf";
  std::ofstream(not_gguf) << "this is not a model\n";
  const std::string no_template =
      model("no-template.gguf", {"--vocab", vocab_file("qwen2"), "--layers", "1", "--embd", "8", "--heads", "2",
                                 "--f16", "--no-chat-template"});

  const std::string kNoLoad = "llama.cpp could not load the local GGUF. Check model integrity and available memory.";
  struct Case {
    std::string path;
    bool with_template;
    yk_cancel_callback cancel;
    std::string message;
  } cases[] = {
      {(dir() / "missing.gguf").string(), true, nullptr, kNoLoad},
      {truncated.string(), true, nullptr, kNoLoad},
      {other_arch.string(), true, nullptr, kNoLoad},
      {not_gguf.string(), true, nullptr, kNoLoad},
      {no_template, true, nullptr, "The local GGUF has no chat template"},
      {good, true, always, "Local inference cancelled"},
  };
  for (const Case& c : cases) {
    Loaded r = load(c.path, 256, c.with_template, c.cancel);
    EXPECT_EQ(r.model, nullptr) << c.path;
    EXPECT_EQ(r.error, c.message) << c.path;
    yk_model_free(r.model);
  }
  // The same file loads without templates, and with them when it has some.
  Loaded plain = load(no_template, 256, false);
  EXPECT_NE(plain.model, nullptr) << plain.error;
  yk_model_free(plain.model);
}

TEST_F(Shim, TokenizeTurnsSpecialTextIntoOneToken) {
  Loaded m = load(dorvik(), 64, false);
  ASSERT_NE(m.model, nullptr) << m.error;
  json::Value one = take_json(yk_tokenize(m.model, "<|im_start|>", false));
  ASSERT_EQ(one.at("tokens").size(), 1u) << one;
  EXPECT_EQ(one.at("tokens")[0], 151644);
  json::Value words = take_json(yk_tokenize(m.model, "Hello world", false));
  EXPECT_EQ(words.at("tokens"), json::Value::array({9707, 1879}));
  yk_model_free(m.model);
}

TEST_F(Shim, LogitsChecksSizesAndSlotsInOrder) {
  Loaded m = load(dorvik(), 64, false);
  ASSERT_NE(m.model, nullptr) << m.error;
  std::vector<int32_t> tokens(65, 9707);
  auto logits = [&](size_t n, uint32_t first, size_t slots) {
    return take_json(yk_logits(m.model, tokens.data(), n, first, slots, nullptr, nullptr));
  };
  auto error = [](const json::Value& v) { return v.contains("error") ? v.at("error").get<std::string>() : ""; };
  EXPECT_EQ(error(logits(0, 0, 1)), "Dorvik prompt exceeds its context limit");
  EXPECT_EQ(error(logits(65, 0, 1)), "Dorvik prompt exceeds its context limit");
  EXPECT_EQ(logits(64, 0, 3).at("logits").size(), 3u);
  EXPECT_EQ(logits(4, 151925, 0).at("logits"), json::Value::array());
  EXPECT_EQ(logits(4, 151900, 25).at("logits").size(), 25u);
  EXPECT_EQ(error(logits(4, 151900, 26)), "Dorvik decision slots exceed the model vocabulary");
  EXPECT_EQ(error(logits(4, 151926, 0)), "Dorvik decision slots exceed the model vocabulary");
  // The context is cleared between calls: the same prompt, the same scores.
  json::Value a = logits(10, 1000, 16), b = logits(10, 1000, 16);
  ASSERT_TRUE(a.contains("logits")) << a;
  EXPECT_EQ(a, b);
  // Also after a longer prompt, whose cells beyond the shorter one stay
  // behind in the cache, and after a failed call.
  ASSERT_TRUE(logits(64, 0, 3).contains("logits"));
  EXPECT_EQ(logits(10, 1000, 16), a);
  EXPECT_EQ(take_json(yk_logits(m.model, tokens.data(), 64, 0, 3, always, nullptr)).at("error"),
            "Local inference cancelled");
  EXPECT_EQ(logits(10, 1000, 16), a);
  for (const auto& v : a.at("logits")) EXPECT_TRUE(v.is_number()) << a;
  yk_model_free(m.model);

  const std::string other = model("small-vocab.gguf", {"--vocab", vocab_file("llama-spm"), "--layers", "1", "--embd",
                                                       "8", "--heads", "2"});
  Loaded s = load(other, 64, false);
  ASSERT_NE(s.model, nullptr) << s.error;
  EXPECT_EQ(take_json(yk_logits(s.model, tokens.data(), 4, 0, 1, nullptr, nullptr)).at("error"),
            "Dorvik vocabulary differs from the pinned contract");
  yk_model_free(s.model);

  const std::string nan = model("nan.gguf", {"--vocab", vocab_file("qwen2"), "--vocab-size", "151925", "--layers",
                                             "1", "--embd", "8", "--heads", "2", "--f16", "--nan-logits"});
  Loaded n = load(nan, 64, false);
  ASSERT_NE(n.model, nullptr) << n.error;
  EXPECT_EQ(take_json(yk_logits(n.model, tokens.data(), 4, 0, 4, nullptr, nullptr)).at("error"),
            "Dorvik returned non-finite logits");
  yk_model_free(n.model);
}

TEST_F(Shim, LogitsDecodeLongPromptsInChunksAndStopWhenCancelled) {
  Loaded m = load(dorvik(), 1024, false);
  ASSERT_NE(m.model, nullptr) << m.error;
  std::vector<int32_t> tokens(1000);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>(1000 + i);
  json::Value whole = take_json(yk_logits(m.model, tokens.data(), tokens.size(), 0, 8, nullptr, nullptr));
  EXPECT_EQ(whole.at("logits").size(), 8u) << whole;

  EXPECT_EQ(take_json(yk_logits(m.model, tokens.data(), tokens.size(), 0, 8, always, nullptr)).at("error"),
            "Local inference cancelled");
  // Stopped inside a chunk, the decode itself fails.
  StopAfterFirst stop;
  EXPECT_EQ(take_json(yk_logits(m.model, tokens.data(), tokens.size(), 0, 8, StopAfterFirst::test, &stop)).at("error"),
            "llama.cpp could not decode the local request");
  // And the handle is as good as new afterwards.
  EXPECT_EQ(take_json(yk_logits(m.model, tokens.data(), tokens.size(), 0, 8, nullptr, nullptr)), whole);
  yk_model_free(m.model);
}

TEST_F(Shim, ChatStreamsTheScriptedAnswer) {
  const std::string path = model("hello.gguf", qwen_chat_flags({"Hello", " world"}));
  Loaded m = load(path, 512, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  Events events;
  json::Value r = chat(m.model, user_says("Hi there"), &events);
  EXPECT_EQ(r.at("role"), "assistant") << r;
  EXPECT_EQ(r.at("content"), "Hello world") << r;
  EXPECT_EQ(r.at("output_tokens"), 2) << r;
  EXPECT_EQ(r.at("truncated"), false) << r;
  EXPECT_GT(r.at("input_tokens").get<int64_t>(), 5) << r;
  EXPECT_FALSE(r.contains("tool_calls")) << r;
  EXPECT_EQ(events.deltas, (std::vector<std::string>{"Hello", " world"}));

  // Nothing carries over: the same request gives the same answer.
  EXPECT_EQ(chat(m.model, user_says("Hi there")), r);

  // Limit 1: cut after the first token, counted, and reported as truncated.
  Events cut;
  json::Value one = chat(m.model, user_says("Hi there", 1), &cut);
  EXPECT_EQ(one.at("content"), "Hello") << one;
  EXPECT_EQ(one.at("output_tokens"), 1);
  EXPECT_EQ(one.at("truncated"), true);
  EXPECT_EQ(cut.deltas, (std::vector<std::string>{"Hello"}));
  yk_model_free(m.model);
}

TEST_F(Shim, ChatRefusesBadLimitsAndOverlongPrompts) {
  const std::string path = model("hello.gguf", qwen_chat_flags({"Hello", " world"}));
  Loaded m = load(path, 64, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  for (int64_t limit : {0, -1, 32769}) {
    EXPECT_EQ(chat(m.model, user_says("Hi", limit)).at("error"), "Invalid local output limit") << limit;
  }
  const int64_t prompt = chat(m.model, user_says("Hi", 1)).at("input_tokens").get<int64_t>();
  EXPECT_EQ(chat(m.model, user_says("Hi", 64 - prompt)).at("truncated"), false);
  EXPECT_EQ(chat(m.model, user_says("Hi", 64 - prompt + 1)).at("error"),
            "The local conversation and requested output exceed the model context. Compact the conversation or "
            "reduce output size.");
  // llama.cpp's own reader refuses malformed requests.
  EXPECT_TRUE(take_json(yk_chat(m.model, "{\"limit\": 4}", nullptr, nullptr, Events::on, nullptr)).contains("error"));
  EXPECT_TRUE(take_json(yk_chat(m.model, "not json", nullptr, nullptr, Events::on, nullptr)).contains("error"));
  yk_model_free(m.model);
}

TEST_F(Shim, ChatEndsAtOnceOnAnEndOfTurnToken) {
  // The script starts after a token the prompt does not end with, so the
  // first token is the end of turn.
  auto flags = qwen_chat_flags({});
  flags.insert(flags.end(), {"--after", "zebra", "--say", "Hello"});
  Loaded m = load(model("silent.gguf", flags), 512, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  Events events;
  json::Value r = chat(m.model, user_says("Hi"), &events);
  EXPECT_EQ(r.at("content"), "") << r;
  EXPECT_EQ(r.at("output_tokens"), 0);
  EXPECT_EQ(r.at("truncated"), false);
  EXPECT_TRUE(events.deltas.empty());
  yk_model_free(m.model);
}

TEST_F(Shim, ChatHoldsBackAnIncompleteCharacter) {
  auto flags = qwen_chat_flags({"caf"});
  flags.insert(flags.end(), {"--say-byte", "C3", "--say-byte", "A9", "--say", "!"});
  Loaded m = load(model("cafe.gguf", flags), 512, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  Events events;
  json::Value r = chat(m.model, user_says("Hi"), &events);
  EXPECT_EQ(r.at("content"), "café!") << r;
  EXPECT_EQ(r.at("output_tokens"), 4);
  EXPECT_EQ(events.deltas, (std::vector<std::string>{"caf", "é", "!"}));
  yk_model_free(m.model);
}

// The tool the tool-calling tests offer.
json::Value list_files_tool() {
  return json::Value{
      {"type", "function"},
      {"function", {{"name", "list_files"}, {"description", "Lists files"},
                    {"parameters", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}}};
}

TEST_F(Shim, ChatReturnsToolCallsWithoutStreamingThem) {
  const std::string call = "\n{\"name\": \"list_files\", \"arguments\": {\"path\": \".\"}}\n";
  Loaded m = load(model("tool.gguf", qwen_chat_flags({"<tool_call>", call, "</tool_call>"})), 1024, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  json::Value request = user_says("List the files");
  request["tools"] = json::Value::array({list_files_tool()});
  Events events;
  json::Value r = chat(m.model, request, &events);
  ASSERT_TRUE(r.contains("tool_calls")) << r;
  ASSERT_EQ(r.at("tool_calls").size(), 1u) << r;
  EXPECT_EQ(r.at("tool_calls")[0].at("function").at("name"), "list_files") << r;
  EXPECT_EQ(json::parse(r.at("tool_calls")[0].at("function").at("arguments").get<std::string>()),
            (json::Value{{"path", "."}}))
      << r;
  EXPECT_EQ(r.at("content"), "") << r;
  EXPECT_TRUE(events.deltas.empty());

  // Cut before the call completes: no calls are reported.
  json::Value cut = chat(m.model, [&] {
    auto q = request;
    q["limit"] = 2;
    return q;
  }());
  EXPECT_EQ(cut.at("truncated"), true) << cut;
  EXPECT_FALSE(cut.contains("tool_calls")) << cut;
  yk_model_free(m.model);
}

// A call the turn cannot make ends the call with the turn's message, never
// with the grammar's or the parser's text, which quote the model.
TEST_F(Shim, ChatRefusesCallsOfToolsNotOffered) {
  const std::string listing = "\n{\"name\": \"list_files\", \"arguments\": {\"path\": \".\"}}\n";
  const std::string removal = "\n{\"name\": \"rm_rf\", \"arguments\": {\"path\": \"/\"}}\n";
  struct Case {
    const char* what;
    std::vector<std::string> say;
    json::Value tools;  // null: no "tools" member
  };
  const Case cases[] = {
      {"a tool not offered", {"<tool_call>", removal, "</tool_call>"}, json::Value::array({list_files_tool()})},
      {"the call in the trigger's token", {"<tool_call>" + removal + "</tool_call>"},
       json::Value::array({list_files_tool()})},
      {"no tools offered", {"<tool_call>", listing, "</tool_call>"}, json::Value::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = c.what;
    std::replace(name.begin(), name.end(), ' ', '_');
    Loaded m = load(model(name + ".gguf", qwen_chat_flags(c.say)), 1024, true);
    ASSERT_NE(m.model, nullptr) << m.error;
    json::Value request = user_says("Clean up");
    request["tools"] = c.tools;
    Events events;
    json::Value r = chat(m.model, request, &events);
    EXPECT_EQ(r.value("error", std::string()), "The local model requested an unavailable tool.") << r;
    EXPECT_TRUE(events.deltas.empty()) << events.deltas.size();
    yk_model_free(m.model);
  }
  // Without a "tools" member nothing is a tool call: the markup is the answer.
  Loaded m = load(model("no_tools_offered.gguf", qwen_chat_flags(cases[2].say)), 1024, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  json::Value r = chat(m.model, user_says("Clean up"));
  EXPECT_EQ(r.value("content", std::string()), "<tool_call>" + listing + "</tool_call>") << r;
  yk_model_free(m.model);

  // Llama 3.2's calls are bare JSON, with no marker to tell them from an
  // answer: without tools an answer with braces stays an answer.
  Loaded llama = load(model("braces.gguf", {"--arch", "llama", "--vocab", vocab_file("llama-bpe"), "--chat-template",
                                            template_file("meta-llama-Llama-3.2-3B-Instruct"), "--layers", "1",
                                            "--embd", "32", "--heads", "2", "--f16", "--after", "\n\n", "--say", "Use",
                                            "--say", " {", "--say", "x", "--say", "}"}),
                      1024, true);
  ASSERT_NE(llama.model, nullptr) << llama.error;
  json::Value request = user_says("Hi");
  request["tools"] = json::Value::array();
  EXPECT_EQ(chat(llama.model, request).value("content", std::string()), "Use {x}");
  yk_model_free(llama.model);
}

// The model answers "Hello world" unless a grammar refuses "Hello"; then it
// says {"a":1}, one token at a time.
TEST_F(Shim, JsonFormatConstrainsTheAnswerToOneValue) {
  auto flags = qwen_chat_flags({"Hello", " world"});
  tovra::test::add_json_runner_up(flags);
  Loaded m = load(model("json.gguf", flags), 1024, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  EXPECT_EQ(chat(m.model, user_says("Hi")).value("content", std::string()), "Hello world");
  json::Value request = user_says("Hi");
  request["json_format"] = true;
  Events events;
  json::Value r = chat(m.model, request, &events);
  EXPECT_EQ(r.value("content", std::string()), "{\"a\":1}") << r;
  EXPECT_EQ(r.value("truncated", json::Value()), false) << r;
  std::string streamed;
  for (const auto& d : events.deltas) streamed += d;
  EXPECT_EQ(streamed, "{\"a\":1}");
  yk_model_free(m.model);
}

TEST_F(Shim, ChatSeparatesReasoningAndCanTurnThinkingOff) {
  std::vector<std::string> flags = {"--arch", "qwen3", "--vocab", vocab_file("qwen35"), "--chat-template",
                                    template_file("Qwen-Qwen3-0.6B"), "--layers", "1", "--embd", "32", "--heads", "2",
                                    "--f16", "--default", "<|im_end|>"};
  for (const char* s : {"<think>", "Pondering", "</think>", "\n\n", "Answer"}) flags.insert(flags.end(), {"--say", s});
  Loaded m = load(model("think.gguf", flags), 1024, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  Events events;
  json::Value r = chat(m.model, user_says("Why?"), &events);
  EXPECT_EQ(r.at("content"), "Answer") << r;
  EXPECT_EQ(r.value("reasoning_content", ""), "Pondering") << r;
  std::string streamed;
  for (const auto& d : events.deltas) streamed += d;
  EXPECT_EQ(streamed, "Answer");

  json::Value off = user_says("Why?");
  off["disable_thinking"] = true;
  json::Value o = chat(m.model, off);
  // With thinking off the template closes an empty thinking block itself.
  EXPECT_GT(o.at("input_tokens").get<int64_t>(), r.at("input_tokens").get<int64_t>()) << o;
  yk_model_free(m.model);
}

// One scripted model per architecture of the catalog, each with the
// vocabulary and chat template of its model family.
struct Family {
  const char* arch;
  const char* vocab;
  const char* chat_template;
  const char* after;  // the last token of the template's generation prompt
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.arch; }

// With thinking off, Qwen 3 templates close an empty thinking block.
const char* const kNoThinking = "<|im_start|>assistant\n<think>\n\n</think>\n\n";

class ShimFamily : public Shim, public ::testing::WithParamInterface<Family> {};

TEST_P(ShimFamily, LoadsAndAnswersWithItsOwnTemplate) {
  const Family& f = GetParam();
  std::vector<std::string> flags = {"--arch", f.arch, "--vocab", vocab_file(f.vocab), "--chat-template",
                                    template_file(f.chat_template), "--layers", "2", "--embd", "32", "--heads", "2",
                                    "--f16", "--after", f.after, "--say", "Hello", "--say", " world"};
  Loaded m = load(model(std::string(f.arch) + ".gguf", flags), 1024, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  json::Value request = user_says("Hi");
  request["disable_thinking"] = true;
  Events events;
  json::Value r = chat(m.model, request, &events);
  EXPECT_EQ(r.value("content", json::Value()), "Hello world") << r;
  EXPECT_EQ(events.deltas, (std::vector<std::string>{"Hello", " world"})) << r;
  yk_model_free(m.model);
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, ShimFamily,
    ::testing::Values(Family{"llama", "llama-bpe", "meta-llama-Llama-3.2-3B-Instruct", "\n\n"},
                      Family{"qwen2", "qwen2", "Qwen-Qwen2.5-7B-Instruct", "\n"},
                      Family{"qwen3", "qwen35", "Qwen-Qwen3-0.6B", kNoThinking},
                      Family{"qwen35", "qwen35", "Qwen3.5-4B", kNoThinking},
                      Family{"qwen35moe", "qwen35", "Qwen3.5-4B", kNoThinking}),
    [](const auto& info) { return std::string(info.param.arch); });

// Scripted models answering "Hello world" whose F16 cache holds +inf in the
// cell of " purple": plain attention, and a hybrid whose full-attention layer
// follows one of linear attention with recurrent state.
// An architecture and its layer count.
struct OverflowModel {
  std::string arch;
  std::string layers;
};

void PrintTo(const OverflowModel& m, std::ostream* os) { *os << m.arch << " with " << m.layers << " layers"; }

class ShimOverflow : public Shim, public ::testing::WithParamInterface<OverflowModel> {};

TEST_P(ShimOverflow, InfiniteCacheValuesOfASuccessfulCallNeverReachTheNext) {
  const auto& [arch, layers] = GetParam();
  // qwen2 with many layers, so that wiping many cells takes a while. On the
  // hybrids the overflowing attention layer is blk.1; from 3 layers on a
  // linear-attention layer after it keeps the spoilt value in its state.
  std::vector<std::string> flags = qwen_chat_flags({"Hello", " world"});
  flags.insert(flags.end(), {"--layers", layers});
  if (arch != "qwen2") {
    flags = {"--arch", arch, "--vocab", vocab_file("qwen35"), "--chat-template", template_file("Qwen3.5-4B"),
             "--layers", layers, "--embd", "32", "--heads", "2", "--f16", "--after", kNoThinking,
             "--say", "Hello", "--say", " world"};
  }
  flags.insert(flags.end(), {"--overflow", " purple"});
  const std::string path = model(arch + "-" + layers + "-overflow.gguf", flags);
  auto ask = [](const std::string& text, int64_t limit = 64) {
    json::Value r = user_says(text, limit);
    r["disable_thinking"] = true;
    return r;
  };
  // A later, shorter call that decodes 64 or more tokens at once reads whole
  // tiles of 64 cells, its own and those just past them, masked; zero times
  // infinity there would spoil its answer.
  std::string words = "Hi", purples, more;
  for (int i = 0; i < 60; ++i) words += " weather";
  for (int i = 0; i < 70; ++i) purples += " purple";
  for (int i = 0; i < 1500; ++i) more += " weather";
  Loaded fresh = load(path, 2048, true);
  ASSERT_NE(fresh.model, nullptr) << fresh.error;
  const json::Value expected = chat(fresh.model, ask(words));
  EXPECT_EQ(expected.value("content", json::Value()), "Hello world") << expected;
  EXPECT_GE(expected.value("input_tokens", json::Value(0)).get<int64_t>(), 64) << expected;
  yk_model_free(fresh.model);

  Loaded used = load(path, 2048, true);
  ASSERT_NE(used.model, nullptr) << used.error;
  // Past the next prompt's cells; inside them, where it overwrites them; and
  // past them below many more cells, whose wipe between the calls the next
  // call, coming at once, most likely cuts short of the infinite ones.
  const std::pair<const char*, std::string> cases[] = {
      {"past", words + purples}, {"inside", "Hi purple" + words.substr(2)}, {"below more", words + purples + more}};
  for (const auto& [where, text] : cases) {
    SCOPED_TRACE(where);
    // Whatever it answers, the call itself succeeds: no full wipe follows.
    const json::Value spoilt = chat(used.model, ask(text, 4));
    ASSERT_TRUE(spoilt.contains("content")) << spoilt;
    EXPECT_EQ(chat(used.model, ask(words)), expected);
    // The same once the wipe between the calls has had time to end.
    ASSERT_TRUE(chat(used.model, ask(text, 4)).contains("content"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(chat(used.model, ask(words)), expected);
  }
  yk_model_free(used.model);
}

INSTANTIATE_TEST_SUITE_P(Memory, ShimOverflow,
                         ::testing::Values(OverflowModel{"qwen2", "48"}, OverflowModel{"qwen35", "2"},
                                           OverflowModel{"qwen35", "3"}, OverflowModel{"qwen35", "8"},
                                           OverflowModel{"qwen35moe", "3"}, OverflowModel{"qwen35moe", "8"}),
                         [](const auto& info) { return info.param.arch + "_" + info.param.layers; });

// The catalog's models are K-quants: their matrices must load and multiply
// on this CPU, batched for a prompt and one token at a time for an answer.
// A llama.cpp built with kernels the machine cannot run dies here.
TEST_F(Shim, KQuantModelScoresAndChats) {
  std::vector<std::string> flags = qwen_chat_flags({"Hello", " world"});
  // Rows of whole 256-value blocks, so that every matrix is Q4_K.
  flags.insert(flags.end(), {"--embd", "256", "--ff", "512", "--vocab-size", "151925", "--quant", "q4_k"});
  const std::string path = model("q4k.gguf", flags);
  ASSERT_FALSE(path.empty());

  gguf_init_params params = {/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* file = gguf_init_from_file(path.c_str(), params);
  ASSERT_NE(file, nullptr);
  int64_t quantised = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(file); ++i) {
    const std::string name = gguf_get_tensor_name(file, i);
    const bool norm = name.find("norm") != std::string::npos;
    EXPECT_EQ(gguf_get_tensor_type(file, i), norm ? GGML_TYPE_F32 : GGML_TYPE_Q4_K) << name;
    if (!norm) ++quantised;
  }
  EXPECT_EQ(quantised, 9);  // the embeddings, the output and one block's seven matrices
  gguf_free(file);

  Loaded m = load(path, 256, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  std::vector<int32_t> tokens(40);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>(1000 + 7 * i);
  // Slots 151640 on: after any token outside the script comes <|im_end|>
  // (151645), well ahead of the rest.
  json::Value scores = take_json(yk_logits(m.model, tokens.data(), tokens.size(), 151640, 8, nullptr, nullptr));
  ASSERT_TRUE(scores.contains("logits")) << scores;
  ASSERT_EQ(scores.at("logits").size(), 8u) << scores;
  std::vector<double> v;
  for (const auto& x : scores.at("logits")) v.push_back(x.get<double>());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE(std::isfinite(v[i])) << scores;
    if (i != 5) {
      EXPECT_GT(v[5], v[i] + 10) << scores;
    }
  }

  Events events;
  json::Value r = chat(m.model, user_says("Hi there", 8), &events);
  EXPECT_EQ(r.value("content", json::Value()), "Hello world") << r;
  EXPECT_EQ(events.deltas, (std::vector<std::string>{"Hello", " world"})) << r;
  yk_model_free(m.model);
}

TEST_F(Shim, ChatStopsWhenCancelledOrWhenTheEventIsRefused) {
  Loaded m = load(model("hello.gguf", qwen_chat_flags({"Hello", " world"})), 512, true);
  ASSERT_NE(m.model, nullptr) << m.error;
  EXPECT_EQ(chat(m.model, user_says("Hi"), nullptr, always).at("error"), "Local inference cancelled");
  Events refuse;
  refuse.accept = false;
  EXPECT_EQ(chat(m.model, user_says("Hi"), &refuse).at("error"), "Local inference cancelled");
  EXPECT_EQ(refuse.deltas, (std::vector<std::string>{"Hello"}));
  std::atomic<bool> flag{false};
  EXPECT_EQ(chat(m.model, user_says("Hi"), nullptr, flag_set, &flag).at("content"), "Hello world");
  yk_model_free(m.model);
}

}  // namespace
