// What the two hosted decision clients share: the key and endpoint rules, and
// how an exchange fails (statuses, redirects, size cap, slow and broken
// peers, keys that cannot be sent), each with the client's own texts. Every
// error's full text is checked never to hold the key.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/test_ca.h"
#include "decision/fake_service.h"
#include "decision/openai/client.h"
#include "decision/quov.h"
#include "rt/cancel.h"

using namespace std::chrono_literals;

namespace tovra::decision {
namespace {

using test::error_of;
using test::Gate;
using test::RawServer;

const std::string kKey = "sk-test-7f3a";

// One client and the texts it fails with.
struct Kind {
  // Also becomes the suffix of the test names, so it may hold only letters, digits and
  // underscores.
  std::string name;
  // Applies the key and endpoint rules while building the client, so it can throw before any
  // exchange.
  std::function<std::unique_ptr<DecisionModel>(std::string, std::string, const hosted::Options&)> make;
  std::string model;        // the model its requests name
  std::string valid_reply;  // an answer to request()
  // quov() and openai_decisions() fill these by position. They are all strings, so a swapped pair
  // would still compile and show up only as wrong expected messages.
  std::string missing_key, invalid_endpoint, insecure, unreachable, unreadable, oversize, invalid_reply;
  std::string rejected_head, rejected_tail;

  // For example, "Quov rejected the decision request (HTTP " + "401 Unauthorized" + ")."
  std::string rejected(const std::string& status) const { return rejected_head + status + rejected_tail; }
};

// The static local is built on the first call and then stays at one address, so the pointer handed
// to the test suite at start-up remains valid.
const Kind& quov() {
  static const Kind k{
      "Quov",
      [](std::string key, std::string endpoint, const hosted::Options& options) {
        return std::make_unique<Quov>(Quov::with_endpoint(std::move(key), endpoint, options));
      },
      "quov-latest",
      R"({"model":"quov-1","answers":{"q":{"type":"noul","noul":0.75}}})",
      "Quov requires an API key.",
      "Invalid Quov endpoint.",
      "Quov requires HTTPS, or HTTP on loopback for tests.",
      "Could not reach Quov.",
      "Could not read Quov's response.",
      "Quov's decision response exceeded its size limit.",
      "Quov returned an invalid decision response.",
      "Quov rejected the decision request (HTTP ",
      ").",
  };
  return k;
}

// Unlike Quov's reply, the answers are a list whose entries carry the question name, and a usage
// count goes with them.
const Kind& openai_decisions() {
  static const Kind k{
      "OpenAI",
      [](std::string key, std::string endpoint, const hosted::Options& options) {
        return std::make_unique<openai::OpenAI>(openai::OpenAI::with_endpoint(std::move(key), endpoint, options));
      },
      "gpt-6-luna",
      R"({"model":"luna-2","answers":[{"name":"q","type":"predicate","probability":0.75}],)"
      R"("usage":{"input_tokens":1,"output_tokens":2}})",
      "OpenAI Decisions requires an API key.",
      "Invalid OpenAI Decisions endpoint.",
      "OpenAI Decisions requires HTTPS, or HTTP on loopback for tests.",
      "Could not reach OpenAI Decisions.",
      "Could not read OpenAI Decisions' response.",
      "OpenAI Decisions' response exceeded its size limit.",
      "OpenAI Decisions returned an invalid response.",
      "OpenAI Decisions rejected the request (HTTP ",
      "). Check API access, the key, and request limits.",
  };
  return k;
}

// The question has to be called "q", because that is the name both valid replies answer.
DecisionRequest request(const std::string& model) {
  DecisionRequest r;
  r.state = json::Value::object();
  r.model = model;
  r.questions.emplace("q", Question{Question::Noul{"Does it hold?", std::nullopt}});
  return r;
}

class HostedClients : public ::testing::TestWithParam<const Kind*> {
 protected:
  const Kind& kind() const { return *GetParam(); }

  // Evaluates the kind's request against `endpoint`; returns the error's
  // message ("" on success) and keeps its full text, with the causes, in
  // full_, after checking that the full text never holds the key.
  std::string evaluate(const std::string& endpoint, const std::string& key = kKey,
                       hosted::Options options = {.total_timeout = 10s}) {
    // Clears what an earlier call left, so that after a success full_ is empty and not a stale
    // error.
    full_.clear();
    try {
      // Building the client is inside the try block too, so its errors are reported in the same
      // way as those of the exchange.
      auto client = kind().make(key, endpoint, options);
      client->evaluate(request(kind().model));
    } catch (const Error& e) {
      full_ = e.full_text();
      // Looks for the key passed to this call, not for kKey, so altered keys are covered as well.
      EXPECT_EQ(full_.find(key), std::string::npos) << full_;
      return e.message();
    }
    return "";
  }

  std::string full_;
};

TEST_P(HostedClients, KeyAndEndpointRules) {
  struct Case {
    std::string key, endpoint;
    std::string error;  // which message, "" when accepted
  };
  const auto& k = kind();
  const Case cases[] = {
      {kKey, "https://decisions.example/v1/x", ""},
      {" \t" + kKey + " ", "https://decisions.example/v1/x", ""},
      {"", "https://decisions.example/", k.missing_key},
      {" \t\u3000", "https://decisions.example/", k.missing_key},
      {"", "not a url", k.missing_key},  // the key is looked at first
      {kKey, "not a url", k.invalid_endpoint},
      {kKey, "/v1/decisions", k.invalid_endpoint},
      {kKey, "http://localhost:8080/any/path", ""},
      {kKey, "HTTP://LOCALHOST/", ""},
      {kKey, "http://127.0.0.1:1/", ""},
      {kKey, "http://127.1/", ""},  // the parser writes 127.0.0.1
      {kKey, "http://[::1]:9/v1", ""},
      {kKey, "http://[0:0::1]/", ""},
      {kKey, "http://example.com/", k.insecure},
      {kKey, "http://127.0.0.2/", k.insecure},
      {kKey, "http://localhost.example/", k.insecure},
      {kKey, "ftp://localhost/", k.insecure},
      {kKey, "file:///etc/passwd", k.insecure},
      {kKey, "https://user@decisions.example/", k.insecure},
      {kKey, "https://:secret@decisions.example/", k.insecure},
      {kKey, "https://decisions.example/?", k.insecure},
      {kKey, "https://decisions.example/?a=1", k.insecure},
      {kKey, "https://decisions.example/#", k.insecure},
      {kKey, "mailto:someone@decisions.example", k.insecure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.endpoint);
    // Nothing is evaluated, so no server is needed and the error can only come from building the
    // client.
    EXPECT_EQ(error_of([&] { k.make(c.key, c.endpoint, {}); }), c.error);
  }
  // The parser's error is kept beneath the client's message.
  EXPECT_EQ(test::full_error_of([&] { k.make(kKey, "https://decisions.example:99999/", {}); }),
            k.invalid_endpoint + ": invalid URL: invalid port number");
}

TEST_P(HostedClients, FailureStatusesAreNotReadNorFollowedNorRetried) {
  test::FakeService service;
  const auto& k = kind();
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {401, "401 Unauthorized"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {302, "302 Found"},
      {307, "307 Temporary Redirect"},
      {599, "599 <unknown status code>"},
  };
  int before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The reply is baited: its body is a valid answer and its Location leads back to the same
    // service. Reading the body would make the call succeed, and following the redirect would show
    // up as a second request for /elsewhere.
    service.reply(c.status, k.valid_reply, {{"Location", service.url("/elsewhere")}});
    EXPECT_EQ(evaluate(service.url("/v1/path")), k.rejected(c.text));
    // The service counts across all cases, so exactly one more request means neither a retry nor a
    // followed redirect.
    EXPECT_EQ(service.requests(), before + 1);
    EXPECT_EQ(service.last().path, "/v1/path");
    before = service.requests();
  }
}

TEST_P(HostedClients, BodySizeCapAndEmptyBody) {
  test::FakeService service;
  const auto& k = kind();
  // White space after the value is allowed, so a valid answer can be padded
  // to any size.
  const auto padded = [&](std::size_t size) { return k.valid_reply + std::string(size - k.valid_reply.size(), ' '); };
  // The limit itself is still allowed; one byte more is not.
  service.reply(200, padded(hosted::kMaxResponseBytes));
  EXPECT_EQ(evaluate(service.url("/")), "");
  // This body would still parse, so its size is the only reason to refuse it.
  service.reply(200, padded(hosted::kMaxResponseBytes + 1));
  EXPECT_EQ(evaluate(service.url("/")), k.oversize);
  service.reply(200, "");
  EXPECT_EQ(evaluate(service.url("/")), k.invalid_reply);
  // 204 is a success status, so it is not reported as a rejection; the missing body makes the
  // reply invalid.
  service.reply(204, "");
  EXPECT_EQ(evaluate(service.url("/")), k.invalid_reply);
  service.reply(200, "[" + k.valid_reply);
  EXPECT_EQ(evaluate(service.url("/")), k.invalid_reply);
}

// The message depends on how far the exchange got. Before the response head has arrived, a failure
// means unreachable; after it, unreadable. Timeouts, resets and early closes are each sorted by
// that rule.
TEST_P(HostedClients, SlowAndBrokenPeers) {
  const auto& k = kind();
  const hosted::Options quick{.total_timeout = 300ms};
  {
    // Declared before the server that holds a pointer to it, so it is destroyed after the server.
    Gate release;
    RawServer silent("", RawServer::End::close, &release);  // reads the request, never answers
    EXPECT_EQ(evaluate(silent.url("/"), kKey, quick), k.unreachable);
    release.open();
    // The fragment matches both "timed out" and "Timed out".
    EXPECT_NE(full_.find("imed out"), std::string::npos) << full_;
  }
  {
    Gate release;
    // The head promises 100 bytes but only 8 follow, so the time runs out while the body is being
    // read.
    RawServer stalls("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"model\"", RawServer::End::close, &release);
    // Long enough for the head to arrive on a busy machine.
    EXPECT_EQ(evaluate(stalls.url("/"), kKey, {.total_timeout = 1500ms}), k.unreadable);
    release.open();
    EXPECT_NE(full_.find("imed out"), std::string::npos) << full_;
  }
  // An orderly close short of the promised length must fail just like a reset; otherwise a cut-off
  // body would pass for a complete one.
  for (const auto end : {RawServer::End::reset, RawServer::End::close}) {
    RawServer broken("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"model\"", end);
    EXPECT_EQ(evaluate(broken.url("/")), k.unreadable);
  }
  {
    RawServer reset_early("", RawServer::End::reset);
    EXPECT_EQ(evaluate(reset_early.url("/")), k.unreachable);
  }
  // Nothing is expected to listen on port 1, so the connection itself is refused.
  EXPECT_EQ(evaluate("http://127.0.0.1:1/"), k.unreachable);
}

// A key that would break the header apart is refused before anything is
// sent, and the failure never quotes it; spaces around a key are sent as
// they are.
TEST_P(HostedClients, KeysAreSentUntrimmedAndNeverBrokenIntoHeaders) {
  const auto& k = kind();
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k.valid_reply.size()) + "\r\n\r\n" +
                    k.valid_reply,
                RawServer::End::close);
  EXPECT_EQ(evaluate(raw.url("/"), " " + kKey + "\t "), "");
  // Two spaces follow "Bearer": one belongs to the scheme and one to the key. The key's trailing
  // tab and space must also still be there before the line ends.
  EXPECT_NE(raw.last_head().find("\r\nAuthorization: Bearer  " + kKey + "\t \r\n"), std::string::npos)
      << raw.last_head();
  EXPECT_NE(raw.last_head().find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(raw.requests(), 1);

  // The explicit length 3 keeps the zero byte; taken as a plain C string the tail would stop at
  // "a", which is a harmless key.
  const std::vector<std::string> bad = {"\r\nX-Injected: 1", "\n", std::string("a\0b", 3), "\x7f", "\x01"};
  for (const auto& tail : bad) {
    SCOPED_TRACE(tail.size());
    EXPECT_EQ(evaluate(raw.url("/"), kKey + tail), k.unreachable);
    // The cause names the header but not its value, which is how the key stays out of the text.
    EXPECT_EQ(full_, k.unreachable + ": invalid header value: header Authorization");
  }
  // Still the one request from the good key, so none of the bad ones reached the server.
  EXPECT_EQ(raw.requests(), 1);
}

TEST_P(HostedClients, HttpsWithTheTrustedCaOnly) {
  const auto& k = kind();
  test::TestCa ca;
  test::LoopbackServer tls(ca.server_cert_file().string(), ca.server_key_file().string());
  tls.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(k.valid_reply, "application/json");
  });
  tls.start();
  // The certificate is signed by the test CA, so the exchange works only when that CA is passed in
  // the options.
  EXPECT_EQ(evaluate(tls.url("/v1"), kKey, {.total_timeout = 10s, .ca_file = ca.ca_file().string()}), "");
  EXPECT_EQ(evaluate(tls.url("/v1")), k.unreachable);  // the system store does not know the test CA
}

TEST_P(HostedClients, CancellationDropsTheExchange) {
  const auto& k = kind();
  Gate release;
  RawServer silent("", RawServer::End::close, &release);
  auto client = k.make(kKey, silent.url("/"), {});
  const auto start = rt::Clock::now();
  bool cancelled = false;
  try {
    // The scope covers calls made on this thread while it lives, and its deadline passes long
    // before the silent server would answer.
    rt::CancelScope scope(rt::Clock::now() + 200ms, "stop");
    client->evaluate(request(k.model));
  } catch (const rt::Cancelled& c) {
    // Cancellation arrives as its own type carrying the scope's reason, not as the client's "could
    // not reach" error.
    cancelled = c.reason == "stop";
  }
  release.open();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(rt::Clock::now() - start, 10s);
}

// Runs each test once per client and names it after the client, as in
// Both/HostedClients.BodySizeCapAndEmptyBody/Quov.
INSTANTIATE_TEST_SUITE_P(Both, HostedClients, ::testing::Values(&quov(), &openai_decisions()),
                         [](const auto& info) { return info.param->name; });

}  // namespace
}  // namespace tovra::decision
