/*
 * Checks URL parsing, writing and editing, first against a JSON table of expected results and then
 * with small tables for error causes, host kinds, ports and ill-formed bytes. The table's inputs
 * also seed a randomized test that mutates them. A property checked throughout is that an href,
 * once written, parses back to the same text.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace tovra {
namespace {

using nlohmann::json;

// Read on the first call and kept for the rest of the run, so the tests share one parsed copy.
// EXPECT is used because ASSERT needs a function returning void; if the file is missing, the parse
// that follows throws and fails the calling test.
const json& oracle_cases() {
  static const json cases = [] {
    std::ifstream in(TOVRA_FIXTURES_DIR "/url/cases.json");
    EXPECT_TRUE(in) << "missing url/cases.json";
    return json::parse(in)["cases"];
  }();
  return cases;
}

// Gives an absent part and an empty one the same text, as a browser's search and hash do: "?"
// alone yields "". The has_value() checks in the oracle test are what tell the two apart.
std::string search_of(const std::optional<std::string>& part, char mark) {
  return part && !part->empty() ? mark + *part : "";
}

// Every input of the table parses to exactly what Node's URL makes of it, or
// fails where Node fails.
TEST(UrlOracle, MatchesBrowserParser) {
  const json& cases = oracle_cases();
  // A loop over an empty or cut table would pass without testing anything, so a minimum size is
  // required first.
  ASSERT_GE(cases.size(), 150u);
  for (const json& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE("input: " + json(input).dump());
    // Each row needs this key: operator[] on a const json does not insert a missing one.
    if (c["failure"]) {
      try {
        Url url = Url::parse(input);
        ADD_FAILURE() << "parsed as " << url.href();
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid URL");
        EXPECT_EQ(e.causes().size(), 1u);
      }
      continue;
    }
    // The lambda lets url be initialized from a try block. If parsing throws, the failure is
    // recorded and a fallback URL is returned, so the loop goes on to the remaining rows.
    Url url = [&] {
      try {
        return Url::parse(input);
      } catch (const Error& e) {
        ADD_FAILURE() << "failed: " << e.full_text();
        return Url::parse("invalid:");
      }
    }();
    EXPECT_EQ(url.href(), c["href"].get<std::string>());
    EXPECT_EQ(url.scheme() + ":", c["protocol"].get<std::string>());
    EXPECT_EQ(url.username(), c["username"].get<std::string>());
    EXPECT_EQ(url.password(), c["password"].get<std::string>());
    EXPECT_EQ(url.host(), c["hostname"].get<std::string>());
    // A default port is dropped in parsing, so no port is compared as an empty string.
    EXPECT_EQ(url.port() ? std::to_string(*url.port()) : "", c["port"].get<std::string>());
    EXPECT_EQ(url.pathname(), c["pathname"].get<std::string>());
    EXPECT_EQ(search_of(url.query(), '?'), c["search"].get<std::string>());
    EXPECT_EQ(search_of(url.fragment(), '#'), c["hash"].get<std::string>());
    EXPECT_EQ(url.query().has_value(), !c["query"].is_null());
    if (url.query() && !c["query"].is_null()) {
      EXPECT_EQ(*url.query(), c["query"].get<std::string>());
    }
    EXPECT_EQ(url.fragment().has_value(), !c["fragment"].is_null());
    if (url.fragment() && !c["fragment"].is_null()) {
      EXPECT_EQ(*url.fragment(), c["fragment"].get<std::string>());
    }
  }
}

// Writing a URL and reading it back changes nothing.
TEST(UrlOracle, HrefReparsesToItself) {
  // Each href is already normalized, so a second pass must not encode, decode or shorten it again.
  for (const json& c : oracle_cases()) {
    if (c["failure"]) continue;
    const std::string href = c["href"];
    SCOPED_TRACE(href);
    EXPECT_EQ(Url::parse(href).href(), href);
  }
}

// A reference read against a base (a redirect's Location against the URL
// that answered) resolves to what Node's URL makes of it, or fails where Node
// fails.
TEST(UrlOracle, RelativeToABaseMatchesBrowserParser) {
  static const json relative = [] {
    std::ifstream in(TOVRA_FIXTURES_DIR "/url/cases.json");
    return json::parse(in)["relative"];
  }();
  ASSERT_GE(relative.size(), 20u);
  for (const json& c : relative) {
    const std::string input = c["input"], base = c["base"];
    SCOPED_TRACE("input: " + json(input).dump() + " base: " + base);
    if (c["failure"]) {
      try {
        // The message is built before the failure is recorded, so when parse throws as expected,
        // nothing is reported and control goes to the catch.
        ADD_FAILURE() << "parsed as " << Url::parse(input, Url::parse(base)).href();
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid URL");
      }
      continue;
    }
    try {
      EXPECT_EQ(Url::parse(input, Url::parse(base)).href(), c["href"].get<std::string>());
    } catch (const Error& e) {
      ADD_FAILURE() << "failed: " << e.full_text();
    }
  }
  // Without a base the same references are not URLs.
  EXPECT_THROW(Url::parse("/b/c"), Error);
}

// full_text() joins the message and its cause with ": ". Port 65536 is one above the largest
// 16-bit value, and "1http" cannot be a scheme because it starts with a digit, so that input is
// taken as relative.
TEST(UrlParse, FailureNamesTheKind) {
  struct Case {
    const char* input;
    const char* cause;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/v1", "relative URL without a base"},
      {"1http://a", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@", "empty host"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a b/", "invalid host character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      Url::parse(c.input);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.full_text(), std::string("invalid URL: ") + c.cause);
    }
  }
}

TEST(UrlParse, HostKindAndAddress) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* host;
  };
  const Case cases[] = {
      {"https://Example.COM/", HostKind::kDomain, "example.com"},
      {"http://127.1/", HostKind::kIpv4, "127.0.0.1"},
      {"http://[0::1]/", HostKind::kIpv6, "[::1]"},
      {"sc://Host/", HostKind::kOpaque, "Host"},
      {"sc:///p", HostKind::kEmpty, ""},
      {"file:///p", HostKind::kEmpty, ""},
      {"file://localhost/p", HostKind::kEmpty, ""},
      {"sc:/p", HostKind::kNone, ""},
      {"mailto:a@b", HostKind::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Url url = Url::parse(c.input);
    EXPECT_EQ(url.host_kind(), c.kind);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.has_host(), c.kind != HostKind::kNone);
  }
  // The last part of a short IPv4 address fills the remaining bytes: 0x7f goes in the top byte and
  // 1 in the lower three, giving 0x7f000001.
  EXPECT_EQ(Url::parse("http://0x7f.1/").ipv4(), 0x7f000001u);
  // The dotted tail fills two 16-bit groups: 127.0 becomes 0x7f00 and 0.1 becomes 1.
  std::array<uint16_t, 8> v6{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1};
  EXPECT_EQ(Url::parse("http://[::ffff:127.0.0.1]/").ipv6(), v6);
}

TEST(UrlParse, PortsAndPaths) {
  // 443 is the default for https, so it is not stored, yet port_or_default() still supplies it.
  // The schemes sc and file have no default to supply.
  Url url = Url::parse("https://a.com:443/x");
  EXPECT_FALSE(url.port());
  EXPECT_EQ(url.port_or_default(), 443);
  EXPECT_EQ(Url::parse("http://a.com:8080").port_or_default(), 8080);
  EXPECT_FALSE(Url::parse("sc://a").port_or_default());
  EXPECT_FALSE(Url::parse("file:///x").port_or_default());

  // The slash at the end counts as a last, empty segment.
  EXPECT_EQ(Url::parse("https://a/b/c/").path_segments(), (std::vector<std::string>{"b", "c", ""}));
  Url opaque = Url::parse("mailto:x@y");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_TRUE(opaque.path_segments().empty());
  EXPECT_EQ(opaque.pathname(), "x@y");
}

// Bytes that are not UTF-8 read as U+FFFD: encoded in paths, refused in
// domains (U+FFFD is not a valid host character).
TEST(UrlParse, IllFormedUtf8) {
  EXPECT_EQ(Url::parse("https://a/\xff").href(), "https://a/%EF%BF%BD");
  EXPECT_EQ(Url::parse("https://a/\xe2\x82" "x").href(), "https://a/%EF%BF%BDx");
  // These three bytes would encode a surrogate, so each is replaced on its own, giving three
  // U+FFFD. The cut sequence E2 82 above gives just one.
  EXPECT_EQ(Url::parse("https://a/\xed\xa0\x80").href(), "https://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_THROW(Url::parse("https://\xff.com/"), Error);
  EXPECT_THROW(Url::parse("https://%ff.com/"), Error);
}

// The provider turn builds Gemini's streaming URL from the endpoint.
TEST(UrlEdit, PathSegmentsAndQueryPairs) {
  Url url = Url::parse("https://g.example/v1beta/models/");
  // The trailing slash leaves an empty last segment; without removing it, the push would give
  // "models//tuned". The pushed text stays one segment because its "/" becomes %2F.
  url.pop_path_segment_if_empty();
  url.push_path_segment("tuned/gemini x%:streamGenerateContent");
  url.append_query_pair("alt", "sse");
  EXPECT_EQ(url.href(), "https://g.example/v1beta/models/tuned%2Fgemini%20x%25:streamGenerateContent?alt=sse");
  EXPECT_EQ(Url::parse(url.href()).href(), url.href());

  Url with_query = Url::parse("https://h/p?key=1");
  // Pairs use form encoding: a space becomes "+", so a real "+" must become %2B, and "&" and "="
  // are escaped so they cannot split the pair.
  with_query.append_query_pair("page Token", "a+b/c=&\xc3\xa9");
  EXPECT_EQ(with_query.href(), "https://h/p?key=1&page+Token=a%2Bb%2Fc%3D%26%C3%A9");

  // A query that is present but empty takes no "&" before the first pair, and the new pair goes
  // ahead of the fragment.
  Url empty_query = Url::parse("https://h/?#f");
  empty_query.append_query_pair("a", "");
  EXPECT_EQ(empty_query.href(), "https://h/?a=#f");

  Url backslash = Url::parse("https://h/");
  backslash.pop_path_segment_if_empty();
  backslash.push_path_segment("a\\b");
  // Pushing ".." adds nothing and does not climb, so the href still ends in the segment before it.
  backslash.push_path_segment("..");
  EXPECT_EQ(backslash.href(), "https://h/a%5Cb");

  Url opaque = Url::parse("mailto:x");
  EXPECT_THROW(opaque.push_path_segment("y"), Error);
}

// Random bytes and mutations of the table's inputs either parse or throw
// tovra::Error; what parses writes an href that parses back to itself.
TEST(UrlRobustness, RandomInputsNeverCrash) {
  // The fixed seed makes a failing round repeat on the next run with the same standard library.
  std::mt19937 rng(20240611);
  std::vector<std::string> seeds;
  for (const json& c : oracle_cases()) seeds.push_back(c["input"]);
  const std::string alphabet = ":/\\?#@[].%%0123456789xXabAB \t\x01\x7f\xc3\xa9\xe2\x80\x8d-+|^";
  // Returns an index from 0 to n - 1. n must not be 0, because n - 1 would wrap around to the
  // largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // One round in four is pure noise of 0 to 39 bytes; the others make one to four edits to a
    // table input, which get further into the parser.
    if (round % 4 == 0) {
      size_t len = pick(40);
      for (size_t i = 0; i < len; ++i) input += static_cast<char>(pick(256));
    } else {
      input = seeds[pick(seeds.size())];
      int edits = 1 + static_cast<int>(pick(4));
      for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which lets an insert append; erase and overwrite skip
        // that position.
        size_t at = input.empty() ? 0 : pick(input.size() + 1);
        switch (pick(3)) {
          case 0:
            input.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 1:
            if (at < input.size()) input.erase(at, 1);
            break;
          default:
            if (at < input.size()) input[at] = alphabet[pick(alphabet.size())];
        }
      }
    }
    // Only Error is an accepted refusal; another exception type escapes and fails the test.
    try {
      std::string href = Url::parse(input).href();
      // The input may not be UTF-8, and dump() throws on that by default, so bad bytes are
      // replaced in the message.
      EXPECT_EQ(Url::parse(href).href(), href) << "input: " << json(input).dump(-1, ' ', false,
                                                                                 json::error_handler_t::replace);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace tovra
