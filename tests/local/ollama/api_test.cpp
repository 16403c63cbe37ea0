// Chat and generate bodies, routing, the tag list and timestamps.
#include <gtest/gtest.h>

#include <string>

#include "local/models/catalog.h"
#include "local/ollama/api.h"
#include "support/error.h"

namespace ollama = tovra::local::ollama;
using tovra::json::Value;

namespace {

// Gives the message parse_request refuses with, or "" when it accepts the body, so an empty
// expected text in the table below means the request is valid.
std::string refusal(const std::string& path, const std::string& body) {
  try {
    (void)ollama::parse_request(path, body);
    return "";
  } catch (const tovra::Error& e) {
    return e.message();
  }
}

// The path member of the table below is a reference and binds to these two strings.
const std::string kChat = "/api/chat";
const std::string kGenerate = "/api/generate";

// Splices extra in after the messages array of a valid body, so a non-empty extra has to begin
// with its own comma, as in ,"stream":false.
std::string chat(const std::string& extra) {
  return R"({"model":"m","messages":[{"role":"user","content":"hi"}])" + extra + "}";
}

// Several rows hold two faults to pin which one is reported. An unsupported option such as seed
// wins over a bad temperature, and a missing prompt wins over a raw that isn't a boolean.
// Reordering the checks in the parser changes these messages.
TEST(ParseRequest, RefusalsInTheirOrder) {
  // The default system message, "You are a helpful assistant.", has 28 bytes and counts towards
  // the limit: 131044 + 28 = 131072, exactly 128 KiB. One more "p" is refused, but the same longer
  // prompt passes when the request sets an empty system text.
  const std::string big(131044, 'p');
  // Empty and null values aren't treated alike across fields. An empty or null tools and a null
  // keep_alive count as absent, while an empty images array is refused. For chat a raw of "yes" is
  // ignored and only true is refused; generate insists on a boolean.
  const struct {
    const std::string& path;
    // Integer options are judged by their JSON type as well as their value: 512.0 and 5e2 lie
    // within 256 to 8192 but are refused as floating-point numbers. Temperature is compared as a
    // number, so -0.0 passes as 0.
    std::string body;
    // A message is either an object with role and content or a two-element array of them. Extra
    // keys, repeated keys and a third element break that shape. An empty messages array has the
    // right shape, so it gets the message about roles instead.
    std::string expected;
  } cases[] = {
      {kChat, "", "Invalid JSON request"},
      {kChat, "{", "Invalid JSON request"},
      {kChat, chat("") + " x", "Invalid JSON request"},
      {kChat, std::string(200, '[') + std::string(200, ']'), "Invalid JSON request"},  // nesting limit
      {kChat, "null", "model is required"},
      {kChat, "5", "model is required"},
      {kChat, "[\"m\"]", "model is required"},
      {kChat, R"({"model":""})", "model is required"},
      {kChat, R"({"model":")" + std::string(129, 'm') + "\"}", "model is required"},
      {kChat, R"({"model":7})", "model is required"},
      {kChat, R"({"model":")" + std::string(128, 'm') + R"(","messages":[["user","x"]]})", ""},
      {kChat, chat(R"(,"stream":"yes")"), "stream must be a boolean"},
      {kChat, chat(R"(,"tools":[])"), ""},
      {kChat, chat(R"(,"tools":null)"), ""},
      {kChat, chat(R"(,"tools":[{}])"), "Tool calls are not supported"},
      {kChat, chat(R"(,"think":false)"), ""},
      {kChat, chat(R"(,"think":true)"), "Thinking is not supported"},
      {kChat, chat(R"(,"think":"low")"), "Thinking is not supported"},
      {kChat, chat(R"(,"keep_alive":null)"), ""},
      {kChat, chat(R"(,"keep_alive":0)"), "keep_alive is not supported"},
      {kChat, chat(R"(,"images":[])"), "images is not supported"},
      {kChat, chat(R"(,"template":"x","suffix":"y")"), "suffix is not supported"},
      {kChat, chat(R"(,"context":[1])"), "context is not supported"},
      {kChat, chat(R"(,"format":"JSON")"), "Only format: json is supported"},
      {kChat, chat(R"(,"format":{"type":"object"})"), "Only format: json is supported"},
      {kChat, chat(R"(,"options":[])"), "options must be an object"},
      {kChat, chat(R"(,"options":{"seed":1})"), "Only num_ctx, num_predict, and temperature: 0 are supported"},
      {kChat, chat(R"(,"options":{"seed":1,"temperature":0.7})"),
       "Only num_ctx, num_predict, and temperature: 0 are supported"},
      {kChat, chat(R"(,"options":{"temperature":0.7})"), "Only temperature: 0 is supported"},
      {kChat, chat(R"(,"options":{"temperature":"0"})"), "Only temperature: 0 is supported"},
      {kChat, chat(R"(,"options":{"temperature":-0.0})"), ""},
      {kChat, chat(R"(,"options":{"num_ctx":255})"), "num_ctx must be an integer from 256 to 8192"},
      {kChat, chat(R"(,"options":{"num_ctx":8193})"), "num_ctx must be an integer from 256 to 8192"},
      {kChat, chat(R"(,"options":{"num_ctx":512.0})"), "num_ctx must be an integer from 256 to 8192"},
      {kChat, chat(R"(,"options":{"num_ctx":5e2})"), "num_ctx must be an integer from 256 to 8192"},
      {kChat, chat(R"(,"options":{"num_ctx":-1})"), "num_ctx must be an integer from 256 to 8192"},
      {kChat, chat(R"(,"options":{"num_ctx":"512"})"), "num_ctx must be an integer from 256 to 8192"},
      {kChat, chat(R"(,"options":{"num_predict":0})"), "num_predict must be an integer from 1 to 2048"},
      {kChat, chat(R"(,"raw":"yes")"), ""},
      {kChat, chat(R"(,"raw":true)"), "raw prompts are not supported"},
      {kChat, R"({"model":"m"})", "messages must be an array of text messages"},
      {kChat, R"({"model":"m","messages":null})", "messages must be an array of text messages"},
      {kChat, R"({"model":"m","messages":[]})", "Only system, user, and assistant text messages are supported"},
      {kChat, R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
       "Only system, user, and assistant text messages are supported"},
      {kChat, R"({"model":"m","messages":[{"role":"System","content":"x"}]})",
       "Only system, user, and assistant text messages are supported"},
      {kChat, R"({"model":"m","messages":[{"role":"user","content":"x","images":[]}]})",
       "messages must be an array of text messages"},
      {kChat, R"({"model":"m","messages":[{"role":"user","role":"user","content":"x"}]})",
       "messages must be an array of text messages"},
      {kChat, R"({"model":"m","messages":[{"role":"user"}]})", "messages must be an array of text messages"},
      {kChat, R"({"model":"m","messages":[["user","x","y"]]})", "messages must be an array of text messages"},
      {kChat, R"({"model":"m","messages":[{"role":"user","content":null}]})",
       "messages must be an array of text messages"},
      {kGenerate, R"({"model":"m"})", "prompt is required"},
      {kGenerate, R"({"model":"m","prompt":5})", "prompt is required"},
      {kGenerate, R"({"model":"m","prompt":"","raw":"yes"})", "raw must be a boolean"},
      {kGenerate, R"({"model":"m","raw":"yes"})", "prompt is required"},
      {kGenerate, R"({"model":"m","prompt":"","raw":true})", "raw prompts are not supported"},
      {kGenerate, R"({"model":"m","prompt":"","raw":false,"system":1})", "system must be text"},
      {kGenerate, R"({"model":"m","prompt":")" + big + "\"}", ""},
      {kGenerate, R"({"model":"m","prompt":")" + big + "p\"}", "Prompt exceeds 128 KiB"},
      {kGenerate, R"({"model":"m","system":"","prompt":")" + big + "p\"}", ""},
  };
  // The body is cut to 120 characters in the failure output because some rows carry prompts of
  // about 128 KiB.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path, c.body), c.expected) << c.path << " " << c.body.substr(0, 120);
}

TEST(ParseRequest, ChatKeepsMessagesAndDefaults) {
  // Chat ignores a prompt, even one of the wrong type, and unknown top-level keys. Both message
  // forms may be mixed, and the order of keys within an object doesn't matter.
  ollama::GenerationRequest r = ollama::parse_request(
      kChat, R"({"model":"m","prompt":5,"messages":[["user","a"],{"content":"","role":"assistant"},
                  {"role":"user","content":"b"}],"options":{},"unknown":{"x":1}})");
  EXPECT_TRUE(r.chat);
  EXPECT_TRUE(r.stream);
  EXPECT_FALSE(r.json);
  // Without options both values default to the upper end of their allowed range.
  EXPECT_EQ(r.num_ctx, 8192u);
  EXPECT_EQ(r.num_predict, 2048u);
  const std::vector<ollama::Message> want = {{"user", "a"}, {"assistant", ""}, {"user", "b"}};
  EXPECT_EQ(r.messages, want);

  // 256 and 1 are the smallest accepted values, the counterpart of the refused 255 and 0 in the
  // table above.
  r = ollama::parse_request(kChat, chat(R"(,"stream":false,"format":"json","options":{"num_ctx":256,"num_predict":1})"));
  EXPECT_FALSE(r.stream);
  EXPECT_TRUE(r.json);
  EXPECT_EQ(r.num_ctx, 256u);
  EXPECT_EQ(r.num_predict, 1u);
}

TEST(ParseRequest, GenerateBuildsSystemAndUserMessages) {
  // Generate ignores messages just as chat ignores prompt, so the number 5 does no harm here.
  ollama::GenerationRequest r = ollama::parse_request(kGenerate, R"({"model":"m","prompt":"hi","messages":5})");
  EXPECT_FALSE(r.chat);
  const std::vector<ollama::Message> fallback = {{"system", "You are a helpful assistant."}, {"user", "hi"}};
  EXPECT_EQ(r.messages, fallback);
  // An empty system text is a choice of its own: it is kept as an empty message and not replaced
  // by the default. An empty prompt is valid too, since only a missing or non-text one is refused.
  r = ollama::parse_request(kGenerate, R"({"model":"m","prompt":"","system":""})");
  const std::vector<ollama::Message> empty = {{"system", ""}, {"user", ""}};
  EXPECT_EQ(r.messages, empty);
}

TEST(Route, MethodAndPathExactly) {
  using ollama::Route;
  EXPECT_EQ(ollama::route("GET", "/api/tags"), Route::tags);
  EXPECT_EQ(ollama::route("POST", "/api/chat"), Route::generation);
  EXPECT_EQ(ollama::route("POST", "/api/generate"), Route::generation);
  // A known path with the wrong one of GET and POST counts as an unknown endpoint, not as a
  // refused method.
  EXPECT_EQ(ollama::route("GET", "/api/chat"), Route::unknown_endpoint);
  EXPECT_EQ(ollama::route("POST", "/api/tags"), Route::unknown_endpoint);
  // The target is compared whole, so a query string makes it a different path.
  EXPECT_EQ(ollama::route("GET", "/api/tags?x=1"), Route::unknown_endpoint);
  // Methods other than exactly "GET" or "POST" are turned away even on a known path. The
  // comparison is case-sensitive, which is why "get" fails as well.
  EXPECT_EQ(ollama::route("HEAD", "/api/tags"), Route::method_not_allowed);
  EXPECT_EQ(ollama::route("get", "/api/tags"), Route::method_not_allowed);
}

TEST(Timestamp, FractionOnlyWhenNeeded) {
  EXPECT_EQ(ollama::timestamp_at(0, 0), "1970-01-01T00:00:00+00:00");
  // The second argument is in nanoseconds, and the fraction takes three, six or nine digits, the
  // fewest that lose nothing: 5'000'000 ns gives .005, 5'000 ns gives .000005 and 5 ns gives
  // .000000005.
  EXPECT_EQ(ollama::timestamp_at(1767323045, 5'000'000), "2026-01-02T03:04:05.005+00:00");
  EXPECT_EQ(ollama::timestamp_at(1767323045, 5'000), "2026-01-02T03:04:05.000005+00:00");
  EXPECT_EQ(ollama::timestamp_at(1767323045, 5), "2026-01-02T03:04:05.000000005+00:00");
  // The current time differs on each run, so only the UTC offset can be checked.
  EXPECT_TRUE(ollama::timestamp().ends_with("+00:00"));
}

TEST(Tags, InstalledModelsInCatalogOrder) {
  // Replaces the catalog in use, so the ids below resolve against these two models alone.
  tovra::local::models::use_catalog_text(R"({"models":[
    {"id":"a","name":"Model A","disable_thinking":false,"architecture":"qwen3","file":"a.gguf","repository":"",
     "revision":"","size":12,"sha256":"abc"},
    {"id":"b","name":"Model B","disable_thinking":false,"architecture":"llama","file":"b.gguf","repository":"",
     "revision":"","size":34,"sha256":"def"}]})");
  // Only the first two entries yield tags: c isn't in the catalog, 5 isn't a text id, and the last
  // entry isn't installed.
  const Value statuses = Value::parse(R"([
    {"id":"b","installed":true},{"id":"a","installed":true},{"id":"c","installed":true},
    {"id":5,"installed":true},{"id":"a","installed":false}])");
  auto tags = ollama::installed_tags(statuses, std::nullopt);
  ASSERT_EQ(tags.size(), 2u);
  // The tags follow the order of the status list, b before a, although this catalog names a first.
  EXPECT_EQ(tags[0]["name"], "b");
  EXPECT_EQ(tags[1]["name"], "a");
  // A copy, so that the changing modified_at can be removed before the exact comparison.
  Value a = tags[1];
  EXPECT_TRUE(a["modified_at"].get<std::string>().ends_with("+00:00"));
  a.erase("modified_at");
  // Comparing the dumped text pins the order of the keys as well as their values. The family comes
  // from the catalog's architecture, parameter_size from its display name, and the digest is its
  // sha256 with a prefix.
  EXPECT_EQ(a.dump(),
            R"({"name":"a","model":"a","size":12,"digest":"sha256:abc","details":{"format":"gguf","family":"qwen3",)"
            R"("families":["qwen3"],"parameter_size":"Model A","quantization_level":"Q4_K_M"}})");
  EXPECT_EQ(ollama::installed_tags(statuses, std::string("a")).size(), 1u);
  // The filter doesn't bypass the catalog: c is reported as installed but still gets no tag. The
  // id in the next check appears in neither list.
  EXPECT_TRUE(ollama::installed_tags(statuses, std::string("c")).empty());
  EXPECT_TRUE(ollama::installed_tags(statuses, std::string("zzz")).empty());
}

}  // namespace
