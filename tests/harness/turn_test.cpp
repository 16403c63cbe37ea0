// The pieces of a provider turn: the URL, the rate-limit wait and resend,
// the sink, the assistant message.
#include "harness/turn.h"

#include <gtest/gtest.h>

#include <atomic>

#include "harness/capture.h"
#include "net/servers.h"
#include "support/error.h"
#include "support/json_write.h"

namespace {

namespace harness = tovra::harness;
namespace json = tovra::json;
using tovra::Error;
using tovra::Url;
using tovra::config::ProviderKind;

// Catches only Error and returns its message, or an empty string if nothing was thrown. Any other
// exception escapes and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// Leaves the id and the stored model unset, because endpoint_url takes the model as an argument of
// its own.
tovra::config::Connection connection(ProviderKind kind, std::string base) {
  tovra::config::Connection c;
  c.name = "c";
  c.provider = kind;
  c.stored_base_url = std::move(base);
  return c;
}

TEST(Turn, EndpointUrls) {
  // The base ends in a slash, and the joined path must not contain a double one.
  EXPECT_EQ(harness::endpoint_url(connection(ProviderKind::kOpenaiCompatible, "http://127.0.0.1:8/v1/"), "chat/completions", "m").href(),
            "http://127.0.0.1:8/v1/chat/completions");
  // For Gemini the path argument is not appended as it stands; the URL is made from the model name
  // and the streaming method.
  EXPECT_EQ(harness::endpoint_url(connection(ProviderKind::kGemini, "https://g.example/v1beta"), "gemini", "gemini-x").href(),
            "https://g.example/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  // A slash in the model name is encoded as %2F, so the name stays one path segment.
  EXPECT_EQ(harness::endpoint_url(connection(ProviderKind::kGemini, "https://g.example/v1beta/"), "gemini", "a/b").href(),
            "https://g.example/v1beta/models/a%2Fb:streamGenerateContent?alt=sse");
}

TEST(Turn, RateLimitWaits) {
  using D = tovra::provider::Duration;
  const std::string too_long = "The provider requested a rate-limit wait longer than 15 seconds (HTTP 429).";
  // The header is consulted first, then the body, and one second is used if neither gives a wait.
  EXPECT_EQ(harness::rate_limit_wait("2", ""), (D{2, 0}));
  // Fifteen seconds is the longest wait accepted; 15.5 below is already an error and is not
  // shortened to fit.
  EXPECT_EQ(harness::rate_limit_wait("15", ""), (D{15, 0}));
  EXPECT_EQ(harness::rate_limit_wait("0", ""), (D{0, 0}));
  // Too small for a double is still a wait that rounds to zero, not the default.
  EXPECT_EQ(harness::rate_limit_wait("0." + std::string(400, '0') + "1", ""), (D{0, 0}));
  EXPECT_EQ(harness::rate_limit_wait(std::nullopt, R"({"retry_after_ms":"1e-400"})"), (D{0, 0}));
  EXPECT_EQ(error_of([] { harness::rate_limit_wait("15.5", ""); }), too_long);
  EXPECT_EQ(error_of([] { harness::rate_limit_wait(std::nullopt, R"({"retry_after":20})"); }), too_long);
  EXPECT_EQ(harness::rate_limit_wait(std::nullopt, ""), (D{1, 0}));
  // A date in the header is not read as a number of seconds, so the body's value of 3 decides.
  EXPECT_EQ(harness::rate_limit_wait("Wed, 21 Oct 2015 07:28:00 GMT", R"({"retry_after":3})"), (D{3, 0}));
  // The header starts with a digit but goes on with a non-ASCII character. It is rejected as a
  // whole, not read as 2, and the body's 4 is used.
  EXPECT_EQ(harness::rate_limit_wait("2\xc3\xa9", R"({"retry_after":4})"), (D{4, 0}));
  // The body is not valid UTF-8, so the 9 in it is not used and the default of one second applies.
  EXPECT_EQ(harness::rate_limit_wait(std::nullopt, "\xff retry after 9"), (D{1, 0}));
}

TEST(Turn, TheSinkCollectsTextMergesUsageAndForwardsTheRest) {
  json::Value usage = json::Value::object();
  // The sink keeps the text itself but only points at the usage object, so that object must
  // outlive it and is updated in place.
  harness::TurnSink sink{"", &usage};
  tovra::test::EventCapture capture;
  harness::forward_event(sink, {{"type", "delta"}, {"text", "Hel"}});
  harness::forward_event(sink, {{"type", "usage"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}});
  // Usage that is not an object is ignored and leaves the totals as they were.
  harness::forward_event(sink, {{"type", "usage"}, {"usage", "not an object"}});
  // Merging goes member by member: output_tokens changes from 1 to 57, while input_tokens keeps
  // its 10.
  harness::forward_event(sink, {{"type", "usage"}, {"usage", {{"output_tokens", 57}}}});
  harness::forward_event(sink, {{"type", "delta"}, {"text", "lo"}});
  // Text that is not a string is not collected, but the event is still forwarded.
  harness::forward_event(sink, {{"type", "delta"}, {"text", 3}});
  auto events = capture.events();
  EXPECT_EQ(sink.text, "Hello");
  EXPECT_EQ(json::dump(usage), R"({"input_tokens":10,"output_tokens":57})");
  // The three deltas were forwarded; the three usage events were absorbed.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json::dump(events[2]), R"({"type":"delta","text":3})");

  // Usage of many members, sent again in another order with a new member:
  // each known key keeps its place, the new one goes last.
  json::Value wide = json::Value::object(), again = json::Value::object(), merged = json::Value::object();
  for (int i = 0; i < 40; ++i) wide["k" + std::to_string(i)] = i;
  for (int i = 39; i >= 0; --i) again["k" + std::to_string(i)] = i + 100;
  again["new"] = nullptr;
  for (int i = 0; i < 40; ++i) merged["k" + std::to_string(i)] = i + 100;
  merged["new"] = nullptr;
  json::Value slot = json::Value::object();
  harness::TurnSink many{"", &slot};
  harness::forward_event(many, {{"type", "usage"}, {"usage", wide}});
  // A partial update in between: k3 becomes "x" here and 103 with the next event, without losing
  // its place.
  harness::forward_event(many, {{"type", "usage"}, {"usage", {{"k3", "x"}}}});
  harness::forward_event(many, {{"type", "usage"}, {"usage", again}});
  // The dumps are compared as text, so a member in the wrong place fails as well as a wrong value.
  EXPECT_EQ(json::dump(slot), json::dump(merged));
  // Still the three deltas from before, so none of the later usage events was forwarded.
  EXPECT_EQ(capture.events().size(), 3u);
}

TEST(Turn, TheAssistantMessage) {
  namespace driver = harness::driver;
  auto m = harness::assistant_message({"", {{"", "read_file", R"({"path":"a"})"}, {"i", "list_files", "[]"}}});
  // Empty text adds no part of its own, leaving just the two calls.
  ASSERT_EQ(m.parts.size(), 2u);
  const auto& first = std::get<driver::ToolCallPart>(m.parts[0]);
  // The call without an id gets a generated one, so that its result can be matched to it; the
  // given id "i" is kept.
  EXPECT_TRUE(first.id.starts_with("call_"));
  EXPECT_EQ(first.arguments["path"], "a");
  EXPECT_EQ(std::get<driver::ToolCallPart>(m.parts[1]).id, "i");
  EXPECT_EQ(std::get<driver::Text>(harness::assistant_message({"hi", {}}).parts.at(0)).text, "hi");
  EXPECT_EQ(error_of([] { harness::assistant_message({"", {{"a", "", "{}"}}}); }), "a tool name cannot be empty");
}

// A server whose answers to successive requests are scripted by a function.
struct Scripted {
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> requests{0};
  tovra::test::LoopbackServer server;
  explicit Scripted(std::function<void(int, httplib::Response&)> answer) {
    // The script receives the count before it is raised, so the first request is number 0. The
    // function is captured by copy because the handler outlives the constructor's parameter.
    server.server().Post("/x", [this, answer](const httplib::Request&, httplib::Response& res) { answer(requests++, res); });
    server.start();
  }
  tovra::net::Request request() {
    tovra::net::Request r;
    r.method = "POST";
    r.url = Url::parse(server.url("/x"));
    r.body = "{}";
    return r;
  }
};

TEST(Turn, ARateLimitAnswerIsWaitedOutAndSentOnceMore) {
  Scripted s([](int n, httplib::Response& res) {
    if (n == 0) {
      res.status = 429;
      // A wait of zero takes the resend path without slowing the test.
      res.set_header("retry-after", "0");
      // Exactly 65,536 bytes, the largest rate-limit body accepted; one byte more fails in the
      // next test.
      res.set_content(std::string(65'536, 'x'), "text/plain");
    } else {
      res.set_content("ok", "text/plain");
    }
  });
  auto client = tovra::provider::client();
  auto response = harness::send_with_rate_limit(client, s.request());
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(s.requests, 2);
}

TEST(Turn, RateLimitFailures) {
  Scripted twice([](int, httplib::Response& res) {
    res.status = 429;
    res.set_header("retry-after", "0");
  });
  auto client = tovra::provider::client();
  EXPECT_EQ(error_of([&] { harness::send_with_rate_limit(client, twice.request()); }),
            "The provider rate or usage limit was reached. Try again later. (HTTP 429 Too Many Requests)");
  // The second 429 is final: one resend, then the error.
  EXPECT_EQ(twice.requests, 2);

  Scripted big([](int, httplib::Response& res) {
    res.status = 429;
    res.set_header("retry-after", "0");
    res.set_content(std::string(65'537, 'x'), "text/plain");
  });
  EXPECT_EQ(error_of([&] { harness::send_with_rate_limit(client, big.request()); }),
            "The provider rate limit response exceeded its size limit (HTTP 429).");
  // An oversized body fails at once, even though the header allowed an immediate resend.
  EXPECT_EQ(big.requests, 1);

  Scripted slow([](int, httplib::Response& res) {
    res.status = 429;
    // There is no header, so the wait is read from the message text: 20 seconds, above the limit
    // of 15. It fails without waiting or sending again.
    res.set_content(R"({"error":{"message":"Please try again in 20s."}})", "application/json");
  });
  EXPECT_EQ(error_of([&] { harness::send_with_rate_limit(client, slow.request()); }),
            "The provider requested a rate-limit wait longer than 15 seconds (HTTP 429).");
  EXPECT_EQ(slow.requests, 1);
}

}  // namespace
