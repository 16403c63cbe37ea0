/*
 * Drives the HTTP client against servers run by the tests themselves, from sending a request to
 * reading the last piece of its body. Ordinary replies, redirects, stalls and cancellation use
 * handlers on a loopback server, while broken replies and exact header bytes use a raw peer that
 * sends a fixed text. Gates hold a handler at a known point, so that a test decides when the
 * server goes on. A failure counts as no_response until the client holds a response head and as
 * body after that, and many tests check which of the two they get.
 */
#include "net/http.h"

// Requests and options are written with designated initializers; GCC 12 warns
// about every member they leave at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/servers.h"
#include "rt/cancel.h"

using namespace std::chrono_literals;

namespace net = tovra::net;
namespace rt = tovra::rt;
using net::HttpError;
using net::HttpErrorKind;
using tovra::Url;
using tovra::test::EnvGuard;
using tovra::test::Gate;
using tovra::test::LoopbackServer;
using tovra::test::RawServer;
using tovra::test::read_all;

namespace {

// Used only in failure messages, to make the kind readable there.
const char* kind_name(HttpErrorKind k) { return k == HttpErrorKind::no_response ? "no_response" : "body"; }

// Runs fn, which must throw HttpError; returns it.
template <class Fn>
HttpError expect_http_error(Fn&& fn) {
  try {
    fn();
  } catch (const HttpError& e) {
    return e;
  }
  // Reached only when fn returned normally. The failure is recorded without ending the test, and
  // the placeholder lets the caller go on to its own checks. Exceptions of another type, such as
  // rt::Cancelled, pass through.
  ADD_FAILURE() << "no HttpError was thrown";
  return HttpError(HttpErrorKind::no_response, "none");
}

// 5 MiB that no two offsets share, so a lost or repeated piece shows.
const std::string& large_body() {
  // Built on first use and kept until the program ends, so handlers on several server threads can
  // share the reference.
  static const std::string body = [] {
    std::string b(5 << 20, '\0');
    uint32_t x = 1;
    for (auto& c : b) {
      // A linear congruential step that wraps at 32 bits. The top byte is used because the low
      // bits of such a sequence repeat after short cycles. From x = 1 the first step gives
      // 1015568748, whose top byte is 60, the character '<'.
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return body;
}

// The server of most tests. Every handler that blocks waits on `release`,
// which the fixture opens before the server stops.
class HttpClient : public ::testing::Test {
 protected:
  // Routes are registered before start(), so no request can meet a half-filled table.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Repeated", "one");
      // Adds a second header line and does not replace the first; the repeated-header checks rely
      // on that.
      res.set_header("X-Repeated", "two");
      res.set_content("hello", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/plain"), 302);
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // Replies with the client's own port, which tells two requests on one connection from two
      // connections.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(large_body(), "application/octet-stream");
    });
    s.Get("/two-parts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        // Sent only once the client has read the first part.
        first_read_.wait();
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    s.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      // Opened once the request is in the handler, so a waiting test knows that the client is now
      // blocked on the head.
      arrived_.open();
      release_.wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // The piece goes out before arrived_ opens, so the reply is already under way when a test
        // acts on that gate.
        sink.write("part", 4);
        arrived_.open();
        release_.wait();
        sink.done();
        return true;
      });
    });
    server_.start();
  }

  void TearDown() override {
    // Tests of timeouts and cancellation never open this gate themselves, so their handlers are
    // still blocked here.
    release_.open();
    // Matters when a test ends early on a failed ASSERT, before it opened the gate. Opening it a
    // second time does no harm.
    first_read_.open();
  }

  LoopbackServer server_;
  Gate arrived_;
  Gate release_;
  Gate first_read_;
};

TEST_F(HttpClient, PlainResponseHasStatusHeadersAndBody) {
  net::Client client;
  auto r = client.send({.url = Url::parse(server_.url("/plain"))});
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("content-TYPE"), "text/plain");
  // Names match in any case, and header() gives the first of several values, while header_values()
  // keeps them all in the order sent.
  EXPECT_EQ(r.header("x-repeated"), "one");
  EXPECT_EQ(r.header_values("X-REPEATED"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_FALSE(r.header("x-absent"));
  EXPECT_EQ(read_all(r), "hello");
  EXPECT_FALSE(r.next_chunk()) << "the end is reported again";
}

// With default options no redirect is followed: the 302 itself comes back, with its Location
// readable. A 404 is likewise a response and not an exception, and its body can be read.
TEST_F(HttpClient, FailureStatusesAndUnfollowedRedirectsAreResponses) {
  net::Client client;
  auto missing = client.send({.url = Url::parse(server_.url("/missing"))});
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(read_all(missing), "not here");

  auto moved = client.send({.url = Url::parse(server_.url("/moved"))});
  EXPECT_EQ(moved.status(), 302);
  EXPECT_EQ(moved.header("location"), server_.url("/plain"));
}

TEST_F(HttpClient, RedirectsAreFollowedWhenAsked) {
  net::Client client({.max_redirects = 3});
  auto r = client.send({.url = Url::parse(server_.url("/moved"))});
  EXPECT_EQ(r.status(), 200);
  EXPECT_FALSE(r.header("location")) << "headers are those of the final response";
  EXPECT_EQ(read_all(r), "hello");
}

// What a followed redirect sends on: a 303 (and a 301 or 302 after a POST)
// becomes a GET without a body, others keep the method and body. Within the
// origin every header goes on; to another origin only User-Agent, Accept and
// (with the body) Content-Type, so that no key header of any name follows.
// A user name and password in the Location are never sent, as Basic
// credentials or otherwise.
TEST_F(HttpClient, AFollowedRedirectKeepsOrDropsWhatBrowsersDo) {
  static const char* const kReported[] = {"Authorization", "Cookie",       "X-Kept",     "x-api-key", "x-goog-api-key",
                                          "Proxy-Authorization", "Content-Type", "Accept", "User-Agent"};
  // Two servers running at the same time, so /there on this one lies on another origin than /here
  // on the other.
  LoopbackServer target;
  LoopbackServer origin;
  // Guards seen, which handlers fill on server threads. A line is added before its reply goes out,
  // so once send() has returned the line is there and the order of seen is the order of the sends.
  std::mutex mu;
  std::vector<std::string> seen;
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::string line = req.method + " " + req.path + " body=" + req.body;
    // Follows the order of kReported, not the order on the wire, so the expected strings do not
    // depend on how the client arranges its headers.
    for (const char* name : kReported)
      if (req.has_header(name)) line += std::string(" ") + name + "=" + req.get_header_value(name);
    std::lock_guard lock(mu);
    seen.push_back(line);
    res.status = 204;
  };
  target.server().Get(".*", record);
  target.server().Post(".*", record);
  target.start();
  for (int code : {301, 302, 303, 307, 308})
    origin.server().Post("/" + std::to_string(code), [&, code](const httplib::Request& req, httplib::Response& res) {
      std::string to = req.has_param("here") ? origin.url("/here") : target.url("/there");
      if (req.has_param("userinfo")) to.insert(to.find("//") + 2, "u:p@");
      res.set_redirect(to, code);
    });
  origin.server().Post("/here", record);
  origin.start();

  // One hop is all that these requests need.
  net::Client client({.max_redirects = 1});
  // Carries each reported header, so one that is dropped on the way shows as a gap in the recorded
  // line.
  const net::Request post{.method = "POST",
                          .headers = {{"Authorization", "Bearer k"},
                                      {"Cookie", "c=1"},
                                      {"X-Kept", "1"},
                                      {"x-api-key", "k1"},
                                      {"x-goog-api-key", "k2"},
                                      {"Proxy-Authorization", "Basic cHg6cHc="},
                                      {"Content-Type", "text/plain"},
                                      {"Accept", "text/x-a"},
                                      {"User-Agent", "t/1"}},
                          .body = "data"};
  // Takes the request by value, so that setting the URL leaves post and bare unchanged for the
  // next call.
  const auto send = [&](net::Request r, const std::string& path) {
    r.url = Url::parse(origin.url(path));
    EXPECT_EQ(client.send(r).status(), 204) << path;
  };
  for (int code : {301, 302, 303, 307, 308}) send(post, "/" + std::to_string(code));
  send(post, "/307?here");
  // Has no headers of its own, so an Authorization in the recorded line could only come from the
  // user name and password in the Location.
  const net::Request bare{.method = "POST", .body = "data"};
  send(bare, "/307?userinfo");
  send(bare, "/307?here&userinfo");
  send(bare, "/302?userinfo");
  const std::string all =
      " Authorization=Bearer k Cookie=c=1 X-Kept=1 x-api-key=k1 x-goog-api-key=k2 Proxy-Authorization=Basic cHg6cHc="
      " Content-Type=text/plain Accept=text/x-a User-Agent=t/1";
  // In the order of the sends: 301, 302 and 303 arrive as GET with no body and no Content-Type,
  // 307 and 308 as POST with both. The sixth line stays on the origin and keeps every header. The
  // last three are the bare requests, where the 302 again turns into a GET.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /there body= Accept=text/x-a User-Agent=t/1",
                      "GET /there body= Accept=text/x-a User-Agent=t/1",
                      "GET /there body= Accept=text/x-a User-Agent=t/1",
                      "POST /there body=data Content-Type=text/plain Accept=text/x-a User-Agent=t/1",
                      "POST /there body=data Content-Type=text/plain Accept=text/x-a User-Agent=t/1",
                      "POST /here body=data" + all,
                      "POST /there body=data",
                      "POST /here body=data",
                      "GET /there body=",
                  }));
}

// A redirect whose body stalls is followed after a short read of it, not
// once the read timeout gives up: the next hop is reached while the body
// still hangs (for 30 s, well below the 60 s read timeout of a download).
TEST_F(HttpClient, ARedirectWhoseBodyStallsIsFollowedAtOnce) {
  // One redirect and its next hop. The gates link the two handlers, which run on different
  // servers.
  struct Stall {
    std::string sent;  // what the redirect's body holds before it stalls
    Gate followed;     // opened by the next hop
    Gate over;         // opened once the stalled body has ended
    bool in_time = false;
  };
  // Declared ahead of both servers and so destroyed after them, because the handlers hold
  // references into this array.
  Stall stalls[2];
  // One redirect stalls before any byte of its body, the other in the middle of the text.
  stalls[0].sent = "";
  stalls[1].sent = "<a href=";
  LoopbackServer target;
  target.server().Get("/there", [&](const httplib::Request& req, httplib::Response& res) {
    // The i in the query carries the index from the first request through the Location to this
    // handler.
    stalls[std::stoi(req.get_param_value("i"))].followed.open();
    res.set_content("arrived", "text/plain");
  });
  target.start();
  LoopbackServer origin;
  origin.server().Get("/stall", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string i = req.get_param_value("i");
    Stall& stall = stalls[std::stoi(i)];
    res.status = 302;
    res.set_header("Location", target.url("/there?i=" + i));
    res.set_chunked_content_provider("text/html", [&stall](size_t, httplib::DataSink& sink) {
      if (!stall.sent.empty()) sink.write(stall.sent.data(), stall.sent.size());
      // True if the next hop came while the body was still open, false if the 30 s ran out first.
      // It is stored before over opens, so the test can read the plain bool after waiting on that
      // gate.
      stall.in_time = stall.followed.wait(30s);
      sink.done();
      stall.over.open();
      return true;
    });
  });
  origin.start();

  // The idle limit is longer than the 30 s for which the body hangs. A client that waited for the
  // body would therefore still get its answer, but with in_time false, so it fails that check and
  // not the request.
  net::Client client({.idle_timeout = 60s, .max_redirects = 1});
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    auto r = client.send({.url = Url::parse(origin.url("/stall?i=" + std::to_string(i)))});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(read_all(r), "arrived");
    // Longer than the handler's 30 s, so the wait covers the slow case too and in_time is final
    // when it is read.
    ASSERT_TRUE(stalls[i].over.wait(40s));
    EXPECT_TRUE(stalls[i].in_time) << "the next hop waited for the stalled body";
  }
}

TEST_F(HttpClient, LargeBodyArrivesWholeAndInOrder) {
  net::Client client;
  auto r = client.send({.url = Url::parse(server_.url("/large"))});
  // Let the peer fill the socket buffers, so that one read step brings more
  // than the client holds unread and it has to pause.
  std::this_thread::sleep_for(50ms);
  std::string got = read_all(r);
  EXPECT_EQ(got.size(), large_body().size());
  // Compared with EXPECT_TRUE because EXPECT_EQ would print both 5 MiB strings on a mismatch; the
  // size check above gives the readable hint.
  EXPECT_TRUE(got == large_body());
}

TEST_F(HttpClient, ConnectionIsReusedBetweenRequests) {
  net::Client client;
  auto first = client.send({.url = Url::parse(server_.url("/port"))});
  // Read to the end before the next request, since a connection can carry another exchange only
  // once the current body is finished.
  std::string port = read_all(first);
  auto second = client.send({.url = Url::parse(server_.url("/port"))});
  EXPECT_EQ(read_all(second), port);
}

TEST_F(HttpClient, ThreadsShareOneClient) {
  net::Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Each thread makes 5 requests in a row, so 4 threads add up to the 20 expected below.
      // Replies are counted in an atomic and checked after the joins.
      for (int j = 0; j < 5; ++j) {
        auto r = client.send({.url = Url::parse(server_.url("/plain"))});
        if (read_all(r) == "hello") ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
}

TEST_F(HttpClient, ChunksArriveBeforeTheServerFinishes) {
  net::Client client;
  auto r = client.send({.url = Url::parse(server_.url("/two-parts"))});
  ASSERT_EQ(r.status(), 200);
  auto first = r.next_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  // Only now may the server send the rest. A client that held back the first part until the body
  // was complete would be stuck before this line.
  first_read_.open();
  EXPECT_EQ(read_all(r), "second");
}

// Reading into one kept buffer: every fill reaches its size unless the body
// ends, nothing is lost or repeated, a paused transfer (unread bytes held)
// resumes into the buffer, and the two forms mix.
TEST_F(HttpClient, ABodyReadIntoAKeptBufferArrivesWholeInFillsOfTheSizeAsked) {
  // Runs from no minimum at all to 8 MiB, which is more than the whole body, so that fill can end
  // only with the body.
  for (size_t at_least : {size_t(0), size_t(1), size_t(1000), size_t(64 << 10), size_t(1 << 20), size_t(8 << 20)}) {
    SCOPED_TRACE(at_least);
    net::Client client;
    auto r = client.send({.url = Url::parse(server_.url("/large"))});
    std::this_thread::sleep_for(50ms);
    // The first piece through the other form, which may leave the transfer
    // paused with unread bytes held.
    std::string got = *r.next_chunk();
    // One buffer for all fills: each call replaces its content, which is why it is appended to got
    // before the next one.
    std::string buffer;
    while (r.next_chunk(buffer, at_least)) {
      ASSERT_FALSE(buffer.empty());
      // Only the fill that completes the body may be short. With 8 MiB asked, the first fill
      // brings the sum to 5242880, the size of the body, so its length is not checked.
      if (got.size() + buffer.size() < large_body().size()) {
        EXPECT_GE(buffer.size(), at_least);
      }
      got += buffer;
    }
    // The call that reports the end also empties the buffer, so no stale bytes from the last fill
    // are left in it.
    EXPECT_TRUE(buffer.empty());
    // Both forms of next_chunk must agree that the body is over, whichever of them reached the
    // end.
    EXPECT_FALSE(r.next_chunk(buffer, at_least)) << "the end is reported again";
    EXPECT_FALSE(r.next_chunk());
    EXPECT_EQ(got.size(), large_body().size());
    EXPECT_TRUE(got == large_body());
  }
}

TEST_F(HttpClient, AKeptBufferIsHandedOverWithWhatArrivedOnceTheInstantGiven) {
  net::Client client;
  auto r = client.send({.url = Url::parse(server_.url("/two-parts"))});
  // Old content that must be gone after the first fill, as it is replaced and not appended to.
  std::string buffer = "left over";
  // "second" is sent only after the first part was read, so a fill that
  // waited for its size would end only when the server gives up waiting.
  ASSERT_TRUE(r.next_chunk(buffer, 1 << 20, std::chrono::steady_clock::now()));
  EXPECT_EQ(buffer, "first");
  first_read_.open();
  // Without an instant the fill waits for 1 MiB or the end of the body, and here the end comes
  // after 6 bytes.
  ASSERT_TRUE(r.next_chunk(buffer, 1 << 20));
  EXPECT_EQ(buffer, "second");
  EXPECT_FALSE(r.next_chunk(buffer, 1 << 20));
}

// One request and what the raw peer must find in its head. Lines in present are compared with
// exact case and spacing, while names in absent are searched in a lower-case copy.
struct HeaderCase {
  const char* name;
  net::ClientOptions options;
  net::Request request;
  std::vector<std::string> present;  // exact header lines the peer must see
  std::vector<std::string> absent;   // header names (lower case) it must not see
  size_t body_size = 0;
};

// Lets gtest show the case by name in its messages; without it the struct would be printed as raw
// bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class SentHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SentHeaders, OnlyTheConfiguredHeadersAreSent) {
  const HeaderCase& c = GetParam();
  RawServer peer("HTTP/1.1 204 No Content\r\n\r\n", RawServer::End::close);
  net::Client client(c.options);
  net::Request request = c.request;
  // Set on a copy, since the table is built before the peer exists and its address is known.
  request.url = Url::parse(peer.url());
  EXPECT_EQ(client.send(request).status(), 204);
  std::string head = peer.last_head();
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The line break on both sides forces a match of the whole line: "Content-Length: 3" would not
  // be found in a line that says 30.
  for (const auto& line : c.present)
    EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << " in\n" << head;
  // The leading line break ties the name to the start of a line, so the same word inside a value
  // does not count.
  for (const auto& name : c.absent)
    EXPECT_EQ(lower.find("\r\n" + name + ":"), std::string::npos) << name << " in\n" << head;
  EXPECT_EQ(peer.last_body_size(), c.body_size);
}

// The bare GET shows that the client adds none of the listed headers by itself. "X-Empty:" is
// expected with nothing after the colon, so a header with an empty value is still sent. The form
// type is ruled out for both POST and PUT when the caller names no Content-Type.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, SentHeaders,
    ::testing::Values(
        HeaderCase{"bare_get", {}, {}, {}, {"user-agent", "accept", "content-type", "expect", "content-length"}},
        HeaderCase{"user_agent_and_default_accept",
                   {.user_agent = "Tovra/0.1.1", .default_accept = true},
                   {},
                   {"User-Agent: Tovra/0.1.1", "Accept: */*"},
                   {}},
        HeaderCase{"own_accept_wins",
                   {.default_accept = true},
                   {.headers = {{"Accept", "text/event-stream"}}},
                   {"Accept: text/event-stream"},
                   {}},
        // Large bodies must not wait for 100-continue or get a form type.
        HeaderCase{"large_post",
                   {},
                   {.method = "POST", .body = std::string(2'000'000, 'x')},
                   {"Content-Length: 2000000"},
                   {"content-type", "expect", "accept"},
                   2'000'000},
        // Values go out exactly as given, surrounding spaces included.
        HeaderCase{"post_with_given_headers",
                   {},
                   {.method = "POST",
                    .headers = {{"content-type", "application/json"}, {"x-api-key", " spaced key "}, {"X-Empty", ""}},
                    .body = "{}"},
                   {"content-type: application/json", "x-api-key:  spaced key ", "X-Empty:"},
                   {},
                   2},
        HeaderCase{"put_with_body", {}, {.method = "PUT", .body = "abc"}, {"Content-Length: 3"}, {"content-type"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A value to place in a header and whether it may be sent.
struct HeaderValueCase {
  const char* name;
  std::string value;
  bool valid;
};

void PrintTo(const HeaderValueCase& c, std::ostream* os) { *os << c.name; }

class HeaderValues : public ::testing::TestWithParam<HeaderValueCase> {};

TEST_P(HeaderValues, ControlBytesAreRefusedBeforeSending) {
  const HeaderValueCase& c = GetParam();
  // The public check and send() are tested on the same value, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(net::valid_header_value(c.value), c.valid);
  RawServer peer("HTTP/1.1 204 No Content\r\n\r\n", RawServer::End::close);
  net::Client client;
  net::Request request{.url = Url::parse(peer.url()), .headers = {{"authorization", "Bearer " + c.value}}};
  if (c.valid) {
    EXPECT_EQ(client.send(request).status(), 204);
    EXPECT_EQ(peer.requests(), 1);
    // The valid rows end here. The empty value must not reach the search below, as an empty string
    // is found in any text.
    return;
  }
  HttpError e = expect_http_error([&] { client.send(request); });
  // A refusal before sending counts as no_response, the same kind as a failed connection, so the
  // message is what tells them apart.
  EXPECT_EQ(e.kind(), HttpErrorKind::no_response);
  EXPECT_EQ(e.message(), "invalid header value");
  EXPECT_EQ(e.full_text().find(c.value), std::string::npos) << "the value is never quoted";
  EXPECT_EQ(peer.requests(), 0) << "nothing was sent";
}

// The nul row gives its length, 8, because a string made from the bare literal would end at the
// zero byte after "key". Tab is the one control byte in the table that is accepted, and bytes
// above 0x7f pass as well.
INSTANTIATE_TEST_SUITE_P(HttpClient, HeaderValues,
                         ::testing::Values(HeaderValueCase{"cr", "key\rX-Injected: 1", false},
                                           HeaderValueCase{"lf", "key\nX-Injected: 1", false},
                                           HeaderValueCase{"nul", std::string("key\0rest", 8), false},
                                           HeaderValueCase{"other_c0", "key\x01", false},
                                           HeaderValueCase{"unit_separator", "key\x1f", false},
                                           HeaderValueCase{"del", "key\x7f", false},
                                           HeaderValueCase{"tab", "key\twith tab", true},
                                           HeaderValueCase{"high_bytes", "caf\xc3\xa9", true},
                                           HeaderValueCase{"empty", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRequestCheck, InvalidHeaderNamesAndMethodsAreRefused) {
  net::Client client;
  // The address is only there to make the request complete. The exact message shows that the name
  // was refused and not that a connection failed.
  for (const char* name : {"", "two words", "x:y", "bad\r\nname"}) {
    HttpError e = expect_http_error(
        [&] { client.send({.url = Url::parse("http://127.0.0.1:9/"), .headers = {{name, "v"}}}); });
    EXPECT_EQ(e.kind(), HttpErrorKind::no_response);
    EXPECT_EQ(e.message(), "invalid header name") << name;
  }
  // A method holding spaces and a line break could otherwise write a request line of its own.
  HttpError e = expect_http_error([&] { client.send({.method = "GET /x HTTP/1.1\r\n", .url = Url::parse("http://127.0.0.1:9/")}); });
  EXPECT_EQ(e.message(), "invalid request method");
}

// One stalling path, the limits set on the client and on the single request, and the phase in
// which the failure must be reported.
struct StallCase {
  const char* name;
  const char* path;
  net::ClientOptions options;
  std::optional<net::Duration> request_total;
  HttpErrorKind expected;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// Takes the server and its routes from HttpClient and adds only the parameter.
class Stalls : public HttpClient, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, TimeoutFailsInThePhaseItFiredIn) {
  const StallCase& c = GetParam();
  net::Client client(c.options);
  // For /stall-head send() itself throws and the rest is skipped. For /stall-body the head and
  // "part" arrive first, and the last next_chunk() is the call that must throw.
  HttpError e = expect_http_error([&] {
    auto r = client.send({.url = Url::parse(server_.url(c.path)), .total_timeout = c.request_total});
    // A stalled body still hands over what arrived before the stall.
    auto part = r.next_chunk();
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, "part");
    r.next_chunk();
  });
  EXPECT_EQ(e.kind(), c.expected) << kind_name(e.kind()) << ": " << e.full_text();
}

// Each limit is tried before the head and inside the body. In the last row the client allows 1 h
// and the request 200 ms, so the error can come soon only if the request's own limit wins.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, Stalls,
    ::testing::Values(
        StallCase{"idle_before_head", "/stall-head", {.idle_timeout = 200ms}, {}, HttpErrorKind::no_response},
        StallCase{"idle_in_body", "/stall-body", {.idle_timeout = 200ms}, {}, HttpErrorKind::body},
        StallCase{"total_before_head", "/stall-head", {.total_timeout = 200ms}, {}, HttpErrorKind::no_response},
        StallCase{"total_in_body", "/stall-body", {.total_timeout = 200ms}, {}, HttpErrorKind::body},
        StallCase{"request_total_overrides_client", "/stall-body", {.total_timeout = 1h}, 200ms,
                  HttpErrorKind::body}),
    [](const auto& info) { return std::string(info.param.name); });

struct CancelCase {
  const char* name;
  const char* path;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class Cancels : public HttpClient, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancels, StoppingTheScopeFromAnotherThreadAbortsTheWait) {
  net::Client client;  // no timeouts: only the cancellation can end the wait
  auto token = rt::CancelToken::root();
  // Waits until the handler has the request, so that the cancellation meets an exchange in
  // progress and not one that has yet to start.
  std::thread stopper([&] {
    if (arrived_.wait()) token.cancel("stop requested");
  });
  bool cancelled = false;
  // Lives outside the scope and the try block, so the response outlasts the cancellation and can
  // be tried again below.
  std::optional<net::Response> kept;
  {
    // Binds the token to the calls made on this thread inside the block; afterwards the client is
    // used again without it.
    rt::CancelScope scope(token);
    try {
      kept.emplace(client.send({.url = Url::parse(server_.url(GetParam().path))}));
      while (kept->next_chunk()) {
      }
    } catch (const rt::Cancelled& c) {
      cancelled = true;
      EXPECT_EQ(c.reason, "stop requested");
    }
  }
  // Joined before the checks, so that the thread is finished before anything it uses goes away.
  stopper.join();
  EXPECT_TRUE(cancelled);
  // Empty when send() itself was cancelled, as in the /stall-head case. Outside the scope, a
  // further read gives a plain body error and not Cancelled.
  if (kept) {
    HttpError e = expect_http_error([&] { kept->next_chunk(); });
    EXPECT_EQ(e.kind(), HttpErrorKind::body) << "an abandoned body cannot be read further";
  }
  // The client stays usable after an aborted exchange.
  auto r = client.send({.url = Url::parse(server_.url("/plain"))});
  EXPECT_EQ(read_all(r), "hello");
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Cancels,
                         ::testing::Values(CancelCase{"waiting_for_head", "/stall-head"},
                                           CancelCase{"waiting_for_body", "/stall-body"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpCancel, AStoppedScopeSendsNothing) {
  RawServer peer("HTTP/1.1 204 No Content\r\n\r\n", RawServer::End::close);
  net::Client client;
  rt::CancelScope scope;
  // Cancelled before the send, so the client has to look at the scope before it does any work and
  // not only while it waits.
  scope.token().cancel("already stopped");
  EXPECT_THROW(client.send({.url = Url::parse(peer.url())}), rt::Cancelled);
  EXPECT_EQ(peer.requests(), 0);
}

// A fixed reply, the way the peer ends the connection after it, and the kind of failure that the
// client must report.
struct PeerCase {
  const char* name;
  std::string reply;
  RawServer::End end;
  bool end_after_head;  // the peer ends only once the client holds the head
  HttpErrorKind expected;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class BrokenPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(BrokenPeers, FailureKindTellsWhetherTheHeadArrived) {
  const PeerCase& c = GetParam();
  Gate head_seen;
  // With the gate, the peer holds the connection open until the client has the head. A reset sent
  // straight away could discard bytes not yet read, and the failure would then be no_response
  // instead of body. Without the gate the peer ends at once.
  RawServer peer(c.reply, c.end, c.end_after_head ? &head_seen : nullptr);
  // Keeps a client that misses the broken connection from hanging the test.
  net::Client client({.total_timeout = 30s});
  HttpError e = expect_http_error([&] {
    auto r = client.send({.url = Url::parse(peer.url())});
    // send() returns once the head is in, which is the moment from which the peer may break the
    // body.
    head_seen.open();
    while (r.next_chunk()) {
    }
  });
  // Opened again for the case that send() threw, so the peer is not left waiting on the gate.
  head_seen.open();
  EXPECT_EQ(e.kind(), c.expected) << kind_name(e.kind()) << ": " << e.full_text();
  EXPECT_FALSE(e.causes().empty()) << "the transport's detail is kept";
}

// Promises 100 bytes. The rows that use it send only "abc", so the body ends 97 bytes short.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

// The first four rows break off before a complete head or send none that is valid HTTP. The last
// three deliver a good head first; in the chunked one "zz" stands where a hexadecimal chunk size
// belongs.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, BrokenPeers,
    ::testing::Values(PeerCase{"reset_before_head", "", RawServer::End::reset, false, HttpErrorKind::no_response},
                      PeerCase{"closed_before_head", "", RawServer::End::close, false, HttpErrorKind::no_response},
                      PeerCase{"reset_inside_head", "HTTP/1.1 200 OK\r\nContent-", RawServer::End::reset, false,
                               HttpErrorKind::no_response},
                      PeerCase{"not_http", "hello there\r\n\r\n", RawServer::End::close, false,
                               HttpErrorKind::no_response},
                      PeerCase{"reset_in_body", kHead + "abc", RawServer::End::reset, true, HttpErrorKind::body},
                      PeerCase{"closed_short_of_length", kHead + "abc", RawServer::End::close, true,
                               HttpErrorKind::body},
                      PeerCase{"bad_chunk_framing",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", RawServer::End::close,
                               true, HttpErrorKind::body}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpConnect, NoListenerIsNoResponse) {
  int port;
  {
    // A port that was just free; nothing listens on it any more.
    RawServer gone("", RawServer::End::close);
    // Takes what follows the last colon, so an address ending in :40123 gives 40123. The peer is
    // destroyed at the end of this block, which frees the port.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  net::Client client({.connect_timeout = 5s});
  HttpError e = expect_http_error([&] { client.send({.url = Url::parse("http://127.0.0.1:" + std::to_string(port) + "/")}); });
  EXPECT_EQ(e.kind(), HttpErrorKind::no_response);
}

TEST_F(HttpClient, ProxyComesFromTheEnvironmentButNeverForLoopback) {
  LoopbackServer proxy;
  std::string target;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // A request sent to a proxy carries the full URL as its target, not only the path, and the
    // check below expects that form.
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  // Both variables are set before the client is made, and the guards are declared in the test, so
  // they last as long as its requests.
  EnvGuard http_proxy("http_proxy", proxy.url());
  // Names an unrelated host, so a no_proxy inherited from the environment cannot be the reason why
  // loopback skips the proxy.
  EnvGuard no_proxy("no_proxy", "example.com");

  net::Client client;
  // Names under .invalid are reserved and never resolve, so an answer can only have come through
  // the proxy.
  auto remote = client.send({.url = Url::parse("http://tovra-test.invalid/path")});
  EXPECT_EQ(read_all(remote), "via proxy");
  EXPECT_EQ(target, "http://tovra-test.invalid/path");

  // Same client and same environment as the request above, so only the loopback address can make
  // the difference.
  auto local = client.send({.url = Url::parse(server_.url("/plain"))});
  EXPECT_EQ(read_all(local), "hello") << "a loopback request went to the proxy";
}

}  // namespace
