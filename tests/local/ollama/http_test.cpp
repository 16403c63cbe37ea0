// The loopback server's request reader and JSON answers.
#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <string>

#include "local/ollama/http.h"
#include "local/ollama/memory_stream.h"
#include "support/error.h"

namespace ollama = tovra::local::ollama;
using tovra::test::MemoryStream;

namespace {

// A head of exactly `size` bytes ending in CR LF CR LF.
std::string head_of_size(size_t size, const std::string& first = "GET /api/tags HTTP/1.1\r\n") {
  const std::string start = first + "X-Pad: ";
  // The subtraction is unsigned, so size must be at least the start plus 4. The default start has
  // 31 bytes, so a head of 8192 gets 8157 padding bytes.
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// Every header line passed in must bring its own CR LF; the one added here is the blank line that
// ends the head. No Content-Length is added, so the caller decides whether it fits the body.
std::string post(const std::string& headers, const std::string& body) {
  return "POST /api/chat HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// The reader's error text, or "" when it accepted the request.
std::string fault(std::deque<std::string> pieces) {
  // Pieces set where reads may end, which lets a test place a split at any byte. An empty piece
  // means end of stream, not an empty read.
  MemoryStream s(std::move(pieces));
  try {
    (void)ollama::read_request(s);
    return "";
  } catch (const tovra::Error& e) {
    return e.message();
  }
}
// Hands the whole input over as one piece, though a read still returns no more than the reader's
// buffer holds.
std::string fault(const std::string& all) { return fault(std::deque<std::string>{all}); }

TEST(ReadRequest, TakesMethodPathAndExactlyTheBody) {
  // The cuts fall inside the path, before the blank line and inside the body, so each part has to
  // be joined across reads.
  MemoryStream s(std::deque<std::string>{"POST /api/gen", "erate?x=1 HTTP/1.1\r\nContent-Length: 5\r\n", "\r\nhe",
                                         "llo"});
  ollama::HttpRequest r = ollama::read_request(s);
  EXPECT_EQ(r.method, "POST");
  // The query string stays part of the path.
  EXPECT_EQ(r.path, "/api/generate?x=1");
  EXPECT_EQ(r.body, "hello");
}

// The head limit counts the closing CR LF CR LF, and the body limit is 128 * 1024 = 131072. A
// declared length of 131073 is refused although no body follows, so the length is judged before
// the body is awaited. Bytes beyond the declared length are an error, not the start of a next
// request. In the UTF-8 cases index 5 is the byte right after "GET /".
TEST(ReadRequest, LimitsAndFramingFaults) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"head of exactly 8192 bytes", head_of_size(8192), ""},
      {"head one byte longer", head_of_size(8193), "HTTP headers too large"},
      {"body of 131072 bytes", post("Content-Length: 131072\r\n", std::string(131072, 'x')), ""},
      {"body over 128 KiB", post("Content-Length: 131073\r\n", ""), "Request exceeds 128 KiB"},
      {"header name in capitals", post("CONTENT-LENGTH: 2\r\n", "{}"), ""},
      {"blank before the colon", post("Content-Length : 2\r\n", "{}"), "Unexpected request data"},
      {"two lengths, same value", post("Content-Length: 2\r\ncontent-length: 2\r\n", "{}"),
       "Duplicate content length"},
      {"transfer-encoding identity", post("Transfer-Encoding: identity\r\n", ""),
       "Chunked requests are not supported"},
      {"chunked body", post("Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"),
       "Chunked requests are not supported"},
      {"HTTP/1.0", "GET /api/tags HTTP/1.0\r\n\r\n", "HTTP/1.1 is required"},
      {"a fourth token is ignored", "GET /api/tags HTTP/1.1 extra\r\n\r\n", ""},
      {"lower-case version", "GET /api/tags http/1.1\r\n\r\n", "HTTP/1.1 is required"},
      {"empty request line", "\r\n\r\n", "Missing method"},
      {"no path", "GET\r\n\r\n", "Missing path"},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 is required"},
      {"ideographic space splits", "GET\u3000/api/tags\u2003HTTP/1.1\r\n\r\n", ""},
      {"pipelined second request", "GET /api/tags HTTP/1.1\r\n\r\nGET /api/tags HTTP/1.1\r\n\r\n",
       "Unexpected request data"},
      {"body longer than its length", post("Content-Length: 1\r\n", "{}"), "Unexpected request data"},
      {"length with plus sign", post("Content-Length: +2\r\n", "{}"), ""},
      {"length not a number", post("Content-Length: 2x\r\n", ""), "invalid digit found in string"},
      {"length empty", post("Content-Length:  \r\n", ""), "cannot parse integer from empty string"},
      {"length only a sign", post("Content-Length: +\r\n", ""), "invalid digit found in string"},
      {"length negative", post("Content-Length: -1\r\n", ""), "invalid digit found in string"},
      {"length past 64 bits", post("Content-Length: 18446744073709551616\r\n", ""),
       "number too large to fit in target type"},
      {"head not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"head cut inside a character", "GET /\xe2\x82\r\n\r\n", "invalid utf-8 sequence of 2 bytes from index 5"},
      {"end of stream in the head", "GET /api/tags HTTP/1.1\r\n", "Incomplete HTTP request"},
      {"end of stream in the body", post("Content-Length: 10\r\n", "{}"), "Incomplete request body"},
      {"no head end within the bound", "GET / HTTP/1.1\r\nX: " + std::string(140000, 'a'), "Request too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.input), c.expected) << c.name;
}

TEST(ReadRequest, HeadEndSplitAcrossReadsAndHalfClose) {
  // The first read ends one byte short of the terminator, so the search must remember the three
  // bytes already seen.
  EXPECT_EQ(fault(std::deque<std::string>{"GET /api/tags HTTP/1.1\r\n\r", "\n"}), "");
  // The client half-closes after an incomplete head: the answer still goes out.
  EXPECT_EQ(fault(std::deque<std::string>{"GET /api/tags HTTP/1.1\r\n", ""}), "Incomplete HTTP request");
}

// `text` cut into pieces of `size` bytes (the last may be shorter).
std::deque<std::string> pieces_of(const std::string& text, size_t size) {
  std::deque<std::string> out;
  // The size must not be 0, or the offset would never advance. Empty text gives no pieces at all,
  // which reads as an immediate end of stream.
  for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// `text` cut at the given offsets.
std::deque<std::string> cut_at(const std::string& text, std::initializer_list<size_t> offsets) {
  std::deque<std::string> out;
  size_t from = 0;
  // Offsets must rise strictly from above 0: a repeated one yields an empty piece, which
  // MemoryStream takes as the end of the stream. "abcde" cut at 2 and 4 gives "ab", "cd" and "e".
  for (size_t at : offsets) {
    out.push_back(text.substr(from, at - from));
    from = at;
  }
  out.push_back(text.substr(from));
  return out;
}

// Feeds the search the way the reader does, with one buffer that only grows. The false start shows
// why a failed match may not simply skip ahead: in "a", CR LF CR, CR LF CR LF the third matching
// byte is followed by another CR, and the true terminator begins at offset 4.
TEST(HeadEndSearch, FindsTheFirstTerminatorWhereverTheReadsSplitIt) {
  const struct {
    const char* name;
    std::deque<std::string> chunks;
    size_t expected;  // offset of the first CR LF CR LF, or npos
  } cases[] = {
      {"one read", {"GET / HTTP/1.1\r\n\r\n"}, 14},
      {"split after CR", {"GET / HTTP/1.1\r", "\n\r\n"}, 14},
      {"split after CR LF", {"GET / HTTP/1.1\r\n", "\r\n"}, 14},
      {"split before the last LF", {"GET / HTTP/1.1\r\n\r", "\n"}, 14},
      {"split twice inside it", {"GET / HTTP/1.1\r", "\n\r", "\n"}, 14},
      {"a byte at a time", pieces_of("GET / HTTP/1.1\r\n\r\n", 1), 14},
      {"the first of two", {"a\r\n\r\n\r\n\r\n"}, 1},
      {"a false start before it", {"a\r\n\r", "\r\n\r\n"}, 4},
      {"a false start then other bytes", {"\r\n\r", "x", "\r\n\r\n"}, 4},
      {"only the head's start so far", {"\r\n", "\r"}, std::string::npos},
      {"reads shorter than the terminator", {"\r\n", "\r\n"}, 0},
      {"CR bytes only", pieces_of(std::string(50, '\r'), 1), std::string::npos},
  };
  for (const auto& c : cases) {
    // The search carries its position from call to call, so each case needs a fresh one along with
    // a fresh buffer.
    ollama::HeadEndSearch search;
    std::string buffer;
    size_t found = std::string::npos;
    for (const auto& chunk : c.chunks) {
      buffer += chunk;
      found = search.find(buffer);
      // Stops at the first hit, so later chunks cannot change the offset being checked.
      if (found != std::string::npos) break;
    }
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

TEST(ReadRequest, HeadLimitHoldsWhenTheTerminatorStraddlesReads) {
  // The terminator starts at offset 8188 (accepted) or 8189 (refused), and
  // the reads split it in its middle, before it, or a byte at a time.
  for (size_t cut : {8189u, 8190u, 8191u, 8188u}) {
    EXPECT_EQ(fault(cut_at(head_of_size(8192), {cut})), "") << cut;
    // The longer head has its terminator one byte later, so the cut moves by one to split it at
    // the same place: 8190 falls after its first CR, as 8189 does for the shorter head.
    EXPECT_EQ(fault(cut_at(head_of_size(8193), {cut + 1})), "HTTP headers too large") << cut + 1;
  }
  // Here each of the four terminator bytes arrives in a read of its own.
  EXPECT_EQ(fault(pieces_of(head_of_size(8192), 1)), "");
  EXPECT_EQ(fault(pieces_of(head_of_size(8193), 1)), "HTTP headers too large");
  // A second terminator in a later read does not hide an over-long first one.
  EXPECT_EQ(fault(cut_at(head_of_size(8193) + "\r\n", {8190, 8194})), "HTTP headers too large");
}

// Guards the cost of the search, not only its answer: looking through the whole buffer again after
// each read would grow with the square of the input.
TEST(ReadRequest, AHeadSentAByteAtATimeIsSearchedInLinearTime) {
  // 140,000 CR bytes, one per read: no terminator ever, so the bound ends it.
  MemoryStream s(pieces_of(std::string(140000, '\r'), 1));
  // Passed in from outside so that its count of examined bytes can be read after the request has
  // failed.
  ollama::HeadEndSearch search;
  try {
    (void)ollama::read_request(s, search);
    ADD_FAILURE() << "accepted";
  } catch (const tovra::Error& e) {
    // The input must be longer than kMaxBuffered; otherwise the stream would run out first and
    // give a different error.
    EXPECT_EQ(e.message(), "Request too large");
  }
  // With one byte per read the number of reads equals the bytes taken in, so the reader stops at
  // the first byte past the bound.
  EXPECT_EQ(s.reads, ollama::kMaxBuffered + 1);
  // Each read looks at its own byte and the three before it.
  EXPECT_LE(search.examined(), 4 * (ollama::kMaxBuffered + 1));
}

TEST(ReadRequest, ReadsAtMost4096BytesAtATimeAndStopsAtTheBody) {
  // The head takes 50 bytes, so 10,050 bytes are due, more than the 8192 that two full reads can
  // bring.
  MemoryStream s(post("Content-Length: 10000\r\n", std::string(10000, 'x')));
  EXPECT_EQ(ollama::read_request(s).body.size(), 10000u);
  // 10,000 + head bytes in reads of at most 4096: at least three.
  EXPECT_GE(s.reads, 3u);
}

// Absent headers are allowed, but each one present must name a loopback host, so a good Host does
// not excuse a second bad one. Letter case does not matter and a port is optional, yet a colon
// needs a port after it. Names that merely begin with a loopback host are refused, and so is the
// origin "null".
TEST(LoopbackClient, HostAndOrigin) {
  const struct {
    std::vector<std::string> hosts, origins;
    bool allowed;
  } cases[] = {
      {{}, {}, true},
      {{"127.0.0.1:11435"}, {}, true},
      {{"127.0.0.1"}, {}, true},
      {{"localhost"}, {}, true},
      {{"LocalHost:8080"}, {}, true},
      {{"[::1]:11435"}, {}, true},
      {{"[::1]"}, {}, true},
      {{"evil.example"}, {}, false},
      {{"127.0.0.1.evil.example"}, {}, false},
      {{"localhost.evil.example:80"}, {}, false},
      {{"localhost:"}, {}, false},
      {{"localhost:80:80"}, {}, false},
      {{""}, {}, false},
      {{"127.0.0.1", "evil.example"}, {}, false},
      {{"127.0.0.1"}, {"http://localhost:3000"}, true},
      {{"127.0.0.1"}, {"http://127.0.0.1"}, true},
      {{"127.0.0.1"}, {"http://[::1]:5173"}, true},
      {{"127.0.0.1"}, {"https://evil.example"}, false},
      {{"127.0.0.1"}, {"null"}, false},
  };
  for (const auto& c : cases) {
    ollama::HttpRequest r;
    r.hosts = c.hosts;
    r.origins = c.origins;
    // The label shows only the first host and origin, so the case with two hosts is listed under
    // its first.
    EXPECT_EQ(ollama::loopback_client(r), c.allowed)
        << (c.hosts.empty() ? "" : c.hosts[0]) << " / " << (c.origins.empty() ? "" : c.origins[0]);
  }
}

TEST(WriteResponse, HeadThenCompactBody) {
  MemoryStream s("");
  // The body is 10 bytes before the message, 16 for the message and 2 after it, which gives the
  // Content-Length of 28.
  ollama::write_error(s, 404, "Unknown endpoint");
  EXPECT_EQ(s.written,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"error\":\"Unknown endpoint\"}");
  MemoryStream t("");
  // Members keep the order b, a, and the line feed is written as the two characters of its escape.
  ollama::write_response(t, 200, tovra::json::Value::parse(R"({"b":1,"a":"é\n"})"));
  // The length counts bytes, not characters: é takes two in UTF-8, so 17 characters make 18 bytes.
  EXPECT_NE(t.written.find("Content-Length: 18\r\n"), std::string::npos);
  EXPECT_TRUE(t.written.ends_with("\r\n\r\n{\"b\":1,\"a\":\"é\\n\"}"));
}

TEST(WriteResponse, ReasonPhrases) {
  EXPECT_EQ(ollama::reason_phrase(200), "OK");
  EXPECT_EQ(ollama::reason_phrase(400), "Bad Request");
  EXPECT_EQ(ollama::reason_phrase(403), "Forbidden");
  EXPECT_EQ(ollama::reason_phrase(404), "Not Found");
  EXPECT_EQ(ollama::reason_phrase(405), "Method Not Allowed");
  EXPECT_EQ(ollama::reason_phrase(413), "Content Too Large");
  EXPECT_EQ(ollama::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(ollama::reason_phrase(500), "Internal Server Error");
  // A status without a phrase of its own falls back to the one for 500.
  EXPECT_EQ(ollama::reason_phrase(418), "Internal Server Error");
}

}  // namespace
