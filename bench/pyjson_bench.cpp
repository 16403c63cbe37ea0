// Throughput of the Python-compatible writer on one JSON document, reported
// as output bytes per second. Run through pyjson_bench.sh, which times
// Python's own json.dumps on the same document beside it.
//
//   mevaro_pyjson_bench STATE.json [--benchmark_* flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mevaro_decision/pyjson.h"

namespace {

using mevaro_decision::pyjson::Value;

// Filled once by main before the benchmarks start and only read after that, so parsing stays out
// of the timed loops.
Value g_state;

// Takes the writer as a template parameter, so each lambda is called directly, without the cost of
// a std::function inside the timed loop.
template <class Write>
void run(benchmark::State& state, Write write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write(g_state);
    bytes = out.size();
    // Keeps the compiler from dropping a string that nothing else reads.
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same document, so the last size stands for them all: 2000 bytes over
  // 500 iterations count as 1000000.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_dumps(benchmark::State& s) {
  run(s, [](const Value& v) { return mevaro_decision::pyjson::dumps(v, false); });
}
void BM_dumps_ascii(benchmark::State& s) {
  run(s, [](const Value& v) { return mevaro_decision::pyjson::dumps(v, true); });
}
void BM_dumps_canonical(benchmark::State& s) {
  run(s, [](const Value& v) { return mevaro_decision::pyjson::dumps_canonical(v); });
}
void BM_repr(benchmark::State& s) {
  run(s, [](const Value& v) { return mevaro_decision::pyjson::repr(v); });
}

BENCHMARK(BM_dumps);
BENCHMARK(BM_dumps_ascii);
BENCHMARK(BM_dumps_canonical);
BENCHMARK(BM_repr);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, leaving the program name and the path.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATE.json [--benchmark_* flags]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  g_state = Value::parse(text.str(), nullptr, false);
  // A file that cannot be opened leaves the text empty and ends here too.
  if (g_state.is_discarded()) {
    std::fprintf(stderr, "%s: not a JSON document\n", argv[1]);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
