// Speed of the llama.cpp shim on one GGUF: prompt processing through
// yk_logits, generation through yk_chat, and the per-token cost of the
// incremental chat parse on a long answer. Prints one "name value" line per
// figure, for bench/shim_bench.sh to set beside llama-bench's.
//
//   shim_bench MODEL.gguf PP_TOKENS TG_TOKENS LONG_TOKENS REPEATS [tools]
//
// With "tools" every chat request offers one tool, so that the chat parse
// looks for tool calls too.
// A count of 0 (1 for TG_TOKENS) leaves that figure out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "yk.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "shim_bench: %s\n", why.c_str());
  std::exit(1);
}

// Answer of one chat, with the time at which each delta arrived.
struct Run {
  std::vector<double> at;
  Clock::time_point start = Clock::now();
  static bool on(void* data, const char*) {
    auto* r = static_cast<Run*>(data);
    r->at.push_back(seconds_since(r->start));
    return true;
  }
};

bool with_tools = false;

std::string chat(yk_model* m, int limit, Run& run) {
  std::string request =
      "{\"messages\":[{\"role\":\"user\",\"content\":\"Write a long story.\"}],\"limit\":" + std::to_string(limit) +
      ",\"disable_thinking\":true";
  if (with_tools) {
    request += ",\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"list_files\",\"description\":\"Lists "
               "files\",\"parameters\":{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}}}}}]";
  }
  request += "}";
  run.start = Clock::now();
  char* out = yk_chat(m, request.c_str(), nullptr, nullptr, Run::on, &run);
  std::string text = out;
  yk_string_free(out);
  if (text.find("\"error\"") != std::string::npos) die(text);
  return text;
}

int output_tokens(const std::string& result) {
  auto at = result.find("\"output_tokens\":");
  return at == std::string::npos ? 0 : std::atoi(result.c_str() + at + 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "tools")) {
    die("usage: shim_bench MODEL.gguf PP_TOKENS TG_TOKENS LONG_TOKENS REPEATS [tools]");
  }
  with_tools = argc == 7;
  const int pp = std::atoi(argv[2]), tg = std::atoi(argv[3]), long_tokens = std::atoi(argv[4]);
  const int repeats = std::max(1, std::atoi(argv[5]));
  char* error = nullptr;
  yk_model* m = yk_model_load(argv[1], long_tokens + 512, true, nullptr, nullptr, &error);
  if (m == nullptr) die(error ? error : "load failed");

  // Prompt processing: pp tokens through a cleared context.
  std::vector<int32_t> tokens(static_cast<size_t>(pp));
  for (int i = 0; i < pp; ++i) tokens[static_cast<size_t>(i)] = 1000 + (i * 7919) % 100000;
  std::vector<double> pp_times;
  for (int r = 0; pp > 0 && r <= repeats; ++r) {
    const auto start = Clock::now();
    char* out = yk_logits(m, tokens.data(), tokens.size(), 0, 16, nullptr, nullptr);
    const double s = seconds_since(start);
    std::string text = out;
    yk_string_free(out);
    if (text.find("\"error\"") != std::string::npos) die(text);
    if (r > 0) pp_times.push_back(s);  // the first run warms up
  }
  if (!pp_times.empty()) std::printf("pp_tokens_per_second %.2f\n", pp / median(pp_times));

  // Generation: the time of tg tokens less the time of the prompt and one
  // token, so that only token steps are counted, as llama-bench counts them.
  std::vector<double> tg_rates;
  for (int r = 0; tg > 1 && r <= repeats; ++r) {
    Run first, full;
    chat(m, 1, first);
    const double t1 = seconds_since(first.start);
    std::string result = chat(m, tg, full);
    const double tn = seconds_since(full.start);
    const int n = output_tokens(result);
    if (n < tg) std::fprintf(stderr, "shim_bench: the answer ended after %d tokens\n", n);
    if (r > 0 && n > 1) tg_rates.push_back((n - 1) / (tn - t1));
  }
  if (!tg_rates.empty()) std::printf("tg_tokens_per_second %.2f\n", median(tg_rates));

  // The parse of the whole answer on every token: the last 256 deltas of a
  // long answer against the first 256.
  if (long_tokens >= 512) {
    Run run;
    std::string result = chat(m, long_tokens, run);
    const size_t n = run.at.size();
    if (n >= 512) {
      const double first = (run.at[256] - run.at[0]) / 256;
      const double last = (run.at[n - 1] - run.at[n - 257]) / 256;
      std::printf("parse_first256_ms_per_token %.3f\n", first * 1000);
      std::printf("parse_last256_ms_per_token %.3f\n", last * 1000);
      std::printf("parse_last_over_first %.3f\n", last / first);
    } else {
      std::fprintf(stderr, "shim_bench: the long answer gave only %zu deltas\n", n);
    }
  }
  yk_model_free(m);
  return 0;
}
