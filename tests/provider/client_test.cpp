// The provider client against servers on 127.0.0.1: status messages, key
// headers, keys that cannot be sent, and bodies that break off or stall.
#include "provider/client.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "net/servers.h"
#include "provider/retry_delay.h"
#include "provider/stream.h"

namespace tovra::provider {
namespace {

using namespace std::chrono_literals;
using config::ProviderKind;

// The error checks below search for "sk", so a message that quotes even the start of this key
// fails them.
const std::string kKey = "sk-test-4f1c9a";

// One chunk of a chunked body.
std::string chunked(const std::string& data) {
  // Room for thirteen hex digits, CRLF and the terminator, far more than the short bodies used
  // here need.
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  // The size counts the data alone, in hex: a 22-byte event goes out as "16", CRLF, the event,
  // CRLF. No zero-size chunk is added, so a body built from this stays unfinished until the caller
  // appends "0\r\n\r\n".
  return size + data + "\r\n";
}

// Chunked coding marks the end of the body itself, so a connection that breaks off can be told
// from a body that is complete.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// The error a call throws, in the command line's full form.
template <class Fn>
std::string full_error(Fn&& fn) {
  try {
    // The result of fn is dropped; just the throw matters. An exception that is not an Error
    // passes through and fails the test.
    fn();
  } catch (const Error& e) {
    return e.full_text();
  }
  // Empty stands for "nothing was thrown", which is what the passing cases compare with.
  return "";
}

// Googletest builds a new fixture for each test, so each one has its own server, client and
// recorded headers. Requests go over a real socket, and the handlers run outside the test's own
// thread.
class ProviderClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // The query describes the answer: code=429&retry=7 gives status 429 with Retry-After: 7.
    // Parameters arrive percent-decoded, so a body can be passed as encoded JSON.
    s.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
      if (req.has_param("body")) res.set_content(req.get_param_value("body"), "application/json");
    });
    s.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      // The target would answer 200, so a client that followed the redirect would show up as a
      // call without an error.
      res.set_redirect(server_.url("/status?code=200"), 302);
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ = req.headers;
      res.set_content("{}", "application/json");
    });
    // The routes are registered before the server starts to answer.
    server_.start();
  }

  // The status is not checked here, so a test can look at a 429 itself or hand the response to
  // check_response.
  net::Response get(const std::string& path) {
    return send(http_, net::Request{.url = Url::parse(server_.url(path))});
  }

  test::LoopbackServer server_;
  net::Client http_ = client();
  // Guards seen_, which the /echo handler writes and the test reads.
  std::mutex mu_;
  httplib::Headers seen_;
};

TEST_F(ProviderClient, StatusMessagesThroughTheRealClient) {
  struct Case {
    std::string query;
    std::string error;  // empty: the response passes
  };
  const std::string rejected = "The provider rejected the request. Check the model and its supported settings.";
  const std::string access = "The provider rejected access. Check your API key and model permissions.";
  const std::string other = "The provider could not complete this request.";
  // The encoded body of the 400 case holds the message "secret detail", and the expected text
  // shows none of it. The 429 case gives 7 in the header and 3 in the body, and neither number
  // reaches the message. Code 599 has no standard reason phrase, hence the placeholder.
  const Case cases[] = {
      {"code=200", ""},
      {"code=204", ""},
      {"code=299", ""},
      {"code=400&body=%7B%22error%22%3A%7B%22message%22%3A%22secret%20detail%22%7D%7D", rejected + " (HTTP 400 Bad Request)"},
      {"code=422", rejected + " (HTTP 422 Unprocessable Entity)"},
      {"code=401", access + " (HTTP 401 Unauthorized)"},
      {"code=403&body=nope", access + " (HTTP 403 Forbidden)"},
      {"code=404", "The endpoint or model was not found. Check the endpoint and model ID. (HTTP 404 Not Found)"},
      {"code=429&retry=7&body=%7B%22retry_after%22%3A3%7D",
       "The provider rate or usage limit was reached. Try again later. (HTTP 429 Too Many Requests)"},
      {"code=413", other + " (HTTP 413 Payload Too Large)"},
      {"code=418", other + " (HTTP 418 I'm a teapot)"},
      {"code=500&body=oops", other + " (HTTP 500 Internal Server Error)"},
      {"code=503&retry=2", other + " (HTTP 503 Service Unavailable)"},
      {"code=599", other + " (HTTP 599 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(full_error([&] { check_response(get("/status?" + c.query)); }), c.error);
  }
  // Redirects are handed back, not followed.
  EXPECT_EQ(full_error([&] { check_response(get("/moved")); }), other + " (HTTP 302 Found)");
}

TEST_F(ProviderClient, RateLimitWaitsFromTheHeaderOrTheBody) {
  net::Response with_header = get("/status?code=429&retry=2");
  ASSERT_EQ(with_header.status(), 429);
  // The name is asked for in lower case though the server sent Retry-After. Duration holds seconds
  // and nanoseconds, so "2" reads as {2, 0}.
  EXPECT_EQ(duration_at_start(std::string(with_header.header("retry-after").value())), (Duration{2, 0}));

  // Decoded, the message says "Please try again in 7.5s.", which must come out as 7 seconds and
  // 500,000,000 nanoseconds. No Retry-After header is sent here.
  net::Response with_body = get("/status?code=429&body=%7B%22error%22%3A%7B%22message%22%3A%22Please%20try%20again%20in%207.5s.%22%7D%7D");
  std::string body = test::read_all(with_body);
  EXPECT_EQ(retry_delay_from_provider_body(body), (Duration{7, 500'000'000}));
}

TEST_F(ProviderClient, EachKindCarriesItsKeyHeaders) {
  struct Case {
    ProviderKind kind;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  // A missing key drops just the key header: Anthropic still gets its version header. The absent
  // lists catch a key sent under another provider's header as well.
  const Case cases[] = {
      {ProviderKind::kOpenai, kKey, {{"Authorization", "Bearer " + kKey}}, {"x-api-key", "x-goog-api-key"}},
      {ProviderKind::kOpenrouter, kKey, {{"Authorization", "Bearer " + kKey}}, {}},
      {ProviderKind::kOllama, std::nullopt, {}, {"Authorization"}},
      {ProviderKind::kAnthropic, kKey, {{"anthropic-version", "2023-06-01"}, {"x-api-key", kKey}}, {"Authorization"}},
      {ProviderKind::kAnthropic, std::nullopt, {{"anthropic-version", "2023-06-01"}}, {"x-api-key"}},
      {ProviderKind::kGemini, kKey, {{"x-goog-api-key", kKey}}, {"Authorization"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(config::name(c.kind)));
    net::Request request{.method = "POST", .url = Url::parse(server_.url("/echo")), .body = "{}"};
    authenticate(request, c.kind, c.key);
    check_response(send(http_, request));
    // The handler stored the headers before it answered, so after send returns they belong to this
    // case's request.
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : c.present) {
      // httplib compares header names without regard to case, so the spelling on the wire does not
      // matter.
      auto it = seen_.find(name);
      ASSERT_NE(it, seen_.end()) << name;
      EXPECT_EQ(it->second, value);
    }
    for (const auto& name : c.absent) EXPECT_EQ(seen_.count(name), 0u) << name;
    // Nothing of the client's own: no user agent, no accept.
    EXPECT_EQ(seen_.count("User-Agent"), 0u);
    EXPECT_EQ(seen_.count("Accept"), 0u);
  }
}

TEST(ProviderSend, AKeyThatCannotBeAHeaderFailsBeforeConnecting) {
  // This server would answer 200, so a request that did go out would give an empty error and a
  // nonzero request count.
  test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", test::RawServer::End::close);
  const net::Client http = client();
  // The bad keys hold a CRLF followed by a second header, a lone newline, a NUL and a DEL. The
  // third needs its explicit length of 4, or the string would end at the NUL.
  for (const std::string& bad : {kKey + "\r\nX-Injected: 1", kKey + "\n", std::string("sk\0x", 4), kKey + "\x7f"}) {
    for (ProviderKind kind : {ProviderKind::kOpenai, ProviderKind::kAnthropic, ProviderKind::kGemini}) {
      net::Request request{.method = "POST", .url = Url::parse(server.url("/v1/x")), .body = "{\"secret\":1}"};
      // Called outside full_error, so authenticate has to accept the bad key; the refusal comes
      // from send.
      authenticate(request, kind, bad);
      const std::string error = full_error([&] { send(http, request); });
      // rfind with position 0 matches at the start only, so this is a prefix test.
      EXPECT_EQ(error.rfind("Could not connect to the provider.: ", 0), 0u) << error;
      EXPECT_NE(error.find("invalid header value"), std::string::npos) << error;
      EXPECT_EQ(error.find("sk"), std::string::npos) << error;
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
  }
  // Twelve attempts, four keys by three kinds, and none reached the server.
  EXPECT_EQ(server.requests(), 0);
  // A tab and bytes from 0x80 up are acceptable header bytes.
  net::Request fine{.method = "POST", .url = Url::parse(server.url("/v1/x")), .body = "{}"};
  authenticate(fine, ProviderKind::kOpenai, "sk\tk\xC3\xA9y");
  EXPECT_EQ(send(http, fine).status(), 200);
}

TEST(ProviderSend, BrokenPeersGiveTheirOwnMessages) {
  const net::Client http = client();
  // Runs the whole path of a chat call: send, status check, event reading. The callback returns
  // false for each event, so no event ends the read and the peer's behavior decides the error.
  const auto read_events = [&](const std::string& url) {
    return full_error([&] {
      net::Response response = check_response(send(http, net::Request{.method = "POST", .url = Url::parse(url), .body = "{}"}));
      read_stream(ProviderKind::kOpenaiCompatible, response, [](const json::Value&) { return false; });
    });
  };
  const std::string head = kStreamHead;
  // One event and then a comment line, which server-sent events let a server send to keep the
  // connection alive.
  const std::string chunk = chunked("data: {\"choices\":[]}\n\n: ping\n");

  // Reset before any answer: no response.
  {
    test::RawServer reset("", test::RawServer::End::reset);
    const std::string error = read_events(reset.url("/chat"));
    EXPECT_EQ(error.rfind("Could not connect to the provider.: request failed before a response arrived", 0), 0u) << error;
  }
  // Reset in the middle of the body: the client's body error.
  {
    test::RawServer reset(head + chunk, test::RawServer::End::reset);
    const std::string error = read_events(reset.url("/chat"));
    EXPECT_EQ(error.rfind("reading the response body failed: ", 0), 0u) << error;
  }
  // A clean close without the end of the response.
  {
    // The zero-size chunk completes the HTTP body, so the error must come from the stream reader,
    // which saw no finishing event.
    test::RawServer closed(head + chunk + "0\r\n\r\n", test::RawServer::End::close);
    EXPECT_EQ(read_events(closed.url("/chat")), "The provider connection ended before the response finished.");
  }
  // Nothing refuses a port that nobody listens on faster than the OS.
  {
    int port;
    {
      test::RawServer gone("", test::RawServer::End::close);
      port = std::stoi(gone.url("").substr(17));
    }
    const std::string error = read_events("http://127.0.0.1:" + std::to_string(port) + "/chat");
    EXPECT_EQ(error.rfind("Could not connect to the provider.", 0), 0u) << error;
  }
}

TEST(ProviderSend, ABodyThatNeverEndsStopsAtTheClientLimit) {
  // Each round sets one limit and leaves the other at its default, so each limit has to end the
  // read by itself.
  for (const ClientLimits& limits : {ClientLimits{.idle_timeout = 300ms}, ClientLimits{.total_timeout = 500ms}}) {
    // Declared before the server that points to it, so it is destroyed after it.
    test::Gate release;
    test::RawServer stalled(kStreamHead + chunked("data: {\"choices\":[]}\n\n"), test::RawServer::End::close, &release);
    const net::Client http = client(limits);
    int events = 0;
    const std::string error = full_error([&] {
      net::Response response = send(http, net::Request{.method = "POST", .url = Url::parse(stalled.url("/chat")), .body = "{}"});
      read_stream(ProviderKind::kOpenrouter, response, [&](const json::Value&) { return ++events, false; });
    });
    // Opened before the server is destroyed, since the server holds the connection on this gate.
    release.open();
    // The event that came before the stall was delivered, and just once.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(error.rfind("reading the response body failed: ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace tovra::provider
