// Reads a chat-completions stream from URL through the provider client and
// decodes it to harness events, RUNS times; prints the best run as
//   bytes=N events=N deltas=N seconds=S
// for bench/stream_bench.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "provider/client.h"
#include "provider/stream.h"

using namespace tovra;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: provider_stream_bench URL [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto kind = config::ProviderKind::kOpenaiCompatible;
  // Infinity, so that the first run's time replaces it.
  double best = std::numeric_limits<double>::infinity();
  std::size_t bytes = 0, events = 0, deltas = 0;
  try {
    const net::Client http = provider::client();
    for (int run = 0; run < runs; ++run) {
      // Reset per run, so the printed counts are those of one pass, the last, and not a sum over
      // RUNS.
      bytes = events = deltas = 0;
      // The time covers the request and the wait for data as well as the decoding; the client is
      // built before it.
      const auto start = std::chrono::steady_clock::now();
      net::Response response = provider::check_response(provider::send(http, net::Request{.method = "GET", .url = Url::parse(argv[1])}));
      const provider::StreamSink sink = [&](json::Value e) { deltas += e["type"] == "delta"; };
      // The comma operator counts the event first and then returns what decode_stream gives, so an
      // event that yields no delta is still counted.
      provider::StreamReader reader(
          kind, [&](const json::Value& event) { return ++events, provider::decode_stream(kind, event, sink); },
          std::numeric_limits<std::size_t>::max());
      while (auto chunk = response.next_chunk()) {
        bytes += chunk->size();
        reader.push(*chunk);
      }
      // Inside the timed part, so work left until the end of the stream is measured too.
      reader.finish();
      // Runs of 0.30, 0.25 and 0.28 seconds report 0.25.
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "provider_stream_bench: %s\n", e.full_text().c_str());
    return 1;
  }
  std::printf("bytes=%zu events=%zu deltas=%zu seconds=%.6f\n", bytes, events, deltas, best);
  return 0;
}
