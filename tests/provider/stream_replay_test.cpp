// Recorded provider streams (tests/fixtures/provider/FAMILY/SCENARIO.*),
// each decoded to its harness events and end, whole, cut into random chunks
// down to single bytes, and served over HTTP from 127.0.0.1 through the real
// client. Every way must give the transcript in SCENARIO.expected.
#include "provider/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/read_file.h"
#include "net/servers.h"
#include "provider/client.h"
#include "support/json_write.h"

namespace tovra::provider {
namespace {

namespace fs = std::filesystem;
using config::ProviderKind;

const fs::path kFixtures = fs::path(TOVRA_FIXTURES_DIR) / "provider";

// The kind each fixture family is read as.
ProviderKind kind_of(const std::string& family) {
  // Directory names map to kinds here. An unlisted name falls through to kOpenrouter, so a new
  // family with another wire format needs its own line.
  if (family == "responses") return ProviderKind::kOpenai;
  if (family == "anthropic") return ProviderKind::kAnthropic;
  if (family == "gemini") return ProviderKind::kGemini;
  if (family == "ollama") return ProviderKind::kOllama;
  return ProviderKind::kOpenrouter;
}

struct Fixture {
  std::string name;  // "family/scenario"
  ProviderKind kind;
  std::string body;
  // Empty when the .expected file does not exist, which makes the comparison fail, since a
  // transcript has at least its closing line.
  std::string expected;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  for (const auto& family : fs::directory_iterator(kFixtures)) {
    for (const auto& file : fs::directory_iterator(family.path())) {
      if (file.path().extension() == ".expected") continue;
      auto expected = file.path();
      expected.replace_extension(".expected");
      // The name keeps the recording's extension. The golden path is derived from it later by
      // replacing that extension.
      out.push_back({family.path().filename().string() + "/" + file.path().filename().string(),
                     kind_of(family.path().filename().string()), test::read_file(file.path()),
                     fs::exists(expected) ? test::read_file(expected) : ""});
    }
  }
  // Directory iteration has no specified order. Sorting keeps the sequence of random chunk sizes
  // tied to the same fixtures from run to run.
  std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return out;
}

// One line per sink event (compact JSON), then "end" or "error: " and the
// error's full text.
class Transcript {
 public:
  explicit Transcript(ProviderKind kind) : kind_(kind) {}

  // The returned handler holds `this`, so the Transcript must stay in place and outlive any reader
  // that uses it.
  StreamEventHandler handler() {
    return [this](const json::Value& event) {
      return decode_stream(kind_, event, [this](json::Value e) { text_ += json::dump(e) + "\n"; });
    };
  }

  // Runs fn, then appends how it ended.
  template <class Fn>
  std::string run(Fn&& fn) {
    // Events written before a failure stay in the text, so a stream that breaks midway shows both
    // its events and its error. Exceptions other than `Error` pass through and fail the test.
    try {
      fn();
      text_ += "end\n";
    } catch (const Error& e) {
      text_ += "error: " + e.full_text() + "\n";
    }
    return text_;
  }

 private:
  ProviderKind kind_;
  std::string text_;
};

// Sizes are used in turn and start again at the end of the list, and the last piece is cut to what
// is left. With sizes {2, 3} a 6-byte body goes in as 2, 3 and 1. The list must not be empty, and
// a zero could keep the loop from advancing.
std::string decode_in_chunks(const Fixture& f, const std::vector<std::size_t>& sizes) {
  Transcript t(f.kind);
  return t.run([&] {
    StreamReader reader(f.kind, t.handler());
    std::size_t at = 0, i = 0;
    while (at < f.body.size()) {
      const std::size_t n = std::min(sizes[i++ % sizes.size()], f.body.size() - at);
      reader.push(std::string_view(f.body).substr(at, n));
      at += n;
    }
    // Called inside `run`, so an error raised at the end of the stream lands in the transcript
    // too.
    reader.finish();
  });
}

std::vector<std::size_t> random_sizes(std::mt19937& rng, std::size_t max) {
  std::uniform_int_distribution<std::size_t> size(1, max);
  std::vector<std::size_t> sizes(257);
  for (auto& s : sizes) s = size(rng);
  return sizes;
}

TEST(StreamReplay, EveryFixtureHasItsExpectedTranscript) {
  const auto all = fixtures();
  ASSERT_GE(all.size(), 20u);
  for (const auto& f : all) {
    SCOPED_TRACE(f.name);
    // One size larger than the body is cut down to its length, so the whole body arrives in a
    // single push.
    const std::string got = decode_in_chunks(f, {f.body.size() + 1});
    // TOVRA_UPDATE_GOLDENS=1 rewrites the transcripts; review them by hand.
    if (std::getenv("TOVRA_UPDATE_GOLDENS")) {
      auto path = kFixtures / f.name;
      std::ofstream(path.replace_extension(".expected"), std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, f.expected);
  }
}

TEST(StreamReplay, ChunkBoundariesNeverChangeTheEvents) {
  // The fixed seed lets a failing split be reproduced.
  std::mt19937 rng(20240611);
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(decode_in_chunks(f, {1}), f.expected) << "one byte at a time";
    for (std::size_t max : {2, 3, 7, 64, 500}) {
      for (int round = 0; round < 4; ++round) EXPECT_EQ(decode_in_chunks(f, random_sizes(rng, max)), f.expected);
    }
  }
}

// Serves the fixture at /stream as a chunked body written in random pieces.
TEST(StreamReplay, ThroughTheRealClientFromALoopbackServer) {
  // Declared before the server, so it is destroyed after it. The request handler and the content
  // provider both refer to its elements.
  const auto all = fixtures();
  test::LoopbackServer server;
  // Request handlers run on the HTTP server's threads, so drawing from the shared generator needs
  // the lock.
  std::mutex mu;
  std::mt19937 rng(7);
  server.server().Post("/stream", [&](const httplib::Request& req, httplib::Response& res) {
    const Fixture& f = all.at(std::stoul(req.get_param_value("i")));
    std::vector<std::size_t> sizes;
    {
      std::lock_guard lock(mu);
      sizes = random_sizes(rng, 40);
    }
    // The provider runs after the handler has returned, so `sizes` is copied in, while `f` may be
    // a reference because it points into `all`.
    res.set_chunked_content_provider("text/event-stream", [&f, sizes](std::size_t, httplib::DataSink& sink) {
      std::size_t at = 0, i = 0;
      while (at < f.body.size()) {
        const std::size_t n = std::min(sizes[i++ % sizes.size()], f.body.size() - at);
        if (!sink.write(f.body.data() + at, n)) return false;
        at += n;
      }
      sink.done();
      return true;
    });
  });
  server.start();

  const net::Client http = client();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Fixture& f = all[i];
    SCOPED_TRACE(f.name);
    Transcript t(f.kind);
    // Sending, the status check and reading all happen inside `run`, so an `Error` from any of
    // them appears in the compared text.
    const std::string got = t.run([&] {
      net::Request request{.method = "POST", .url = Url::parse(server.url("/stream?i=" + std::to_string(i))), .body = "{}"};
      net::Response response = check_response(send(http, request));
      read_stream(f.kind, response, t.handler());
    });
    EXPECT_EQ(got, f.expected);
  }
}

}  // namespace
}  // namespace tovra::provider
