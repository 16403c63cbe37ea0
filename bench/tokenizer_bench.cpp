// Tokenizer throughput on one thread: loads a tokenizer.json, then encodes
// each set of texts of a workload file again and again and reports the best
// pass. bench/tokenizer_ref.js prints the same lines for the reference
// implementation; bench/tokenizer_bench.sh builds both inputs and compares.
//
//   mevaro_tokenizer_bench TOKENIZER_JSON WORKLOAD_JSON
//
// WORKLOAD_JSON: {"sets": [{"name": ..., "texts": [...], "min_seconds": S,
// "min_passes": P}]}. Output, one line each:
//   load SECONDS
//   set NAME BYTES TOKENS BEST_PASS_SECONDS PASSES CHECKSUM
// CHECKSUM is a 32-bit FNV-1a over every id of one pass, so the two
// implementations can be seen to produce the same tokens.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Pass {
  std::uint64_t tokens = 0;
  std::uint32_t checksum = 2166136261u;
};

// One pass over the texts; false (after printing why) on an encode failure.
bool encode_all(const mevaro_tokenizer::Tokenizer& tok, const std::vector<std::string>& texts, Pass& pass) {
  pass = Pass{};
  for (const auto& text : texts) {
    auto ids = tok.encode(text);
    if (!ids.ok()) {
      std::fprintf(stderr, "encode failed: %s\n", ids.error().to_string().c_str());
      return false;
    }
    pass.tokens += ids->size();
    for (std::uint32_t id : *ids) pass.checksum = (pass.checksum ^ id) * 16777619u;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON WORKLOAD_JSON\n", argv[0]);
    return 2;
  }
  auto start = Clock::now();
  auto loaded = mevaro_tokenizer::Tokenizer::from_file(argv[1]);
  double load_seconds = seconds_since(start);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], loaded.error().to_string().c_str());
    return 1;
  }
  const auto& tok = **loaded;
  std::printf("load %.6f\n", load_seconds);

  std::ifstream in(argv[2], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto workload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!in || workload.is_discarded() || !workload.contains("sets")) {
    std::fprintf(stderr, "%s: not a workload file\n", argv[2]);
    return 1;
  }
  for (const auto& set : workload["sets"]) {
    const auto name = set.value("name", std::string("set"));
    const double min_seconds = set.value("min_seconds", 1.0);
    const int min_passes = set.value("min_passes", 3);
    std::vector<std::string> texts = set["texts"].get<std::vector<std::string>>();
    std::uint64_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();

    Pass pass;
    if (!encode_all(tok, texts, pass)) return 1;  // warm-up, and the checksum
    double best = 1e300, total = 0;
    int passes = 0;
    while (passes < min_passes || total < min_seconds) {
      auto t0 = Clock::now();
      Pass again;
      if (!encode_all(tok, texts, again)) return 1;
      double s = seconds_since(t0);
      best = std::min(best, s);
      total += s;
      ++passes;
    }
    std::printf("set %s %llu %llu %.9f %d %08x\n", name.c_str(), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(pass.tokens), best, passes, pass.checksum);
    std::fflush(stdout);
  }
  return 0;
}
