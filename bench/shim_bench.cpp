// Speed of the llama.cpp shim on one GGUF, one figure per run, for
// bench/shim_bench.sh to set beside llama-bench's in interleaved rounds:
//
//   shim_bench MODEL.gguf pp TOKENS           prompt processing through yk_logits
//   shim_bench MODEL.gguf tg TOKENS           generation through yk_chat
//   shim_bench MODEL.gguf parse TOKENS [tools] the chat parse late in a long answer
//
// pp and tg warm up as llama-bench does (one prompt of the same length, one
// generated token), then time one run, and print "threads N" (the threads
// the shim gives llama.cpp) and "seconds S": pp the whole yk_logits call on
// TOKENS tokens, tg the time of TOKENS token steps of yk_chat (a chat of
// TOKENS tokens less a chat of one, so that template, prompt and result are
// not counted, as llama-bench counts only token steps; each step samples,
// parses and streams as well as decoding). parse prints the cost per token
// of the last 256 deltas of a TOKENS-token answer against the first 256;
// with "tools" the chat offers one tool, so that the parse looks for tool
// calls too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <common.h>

#include "yk.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& why) {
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
  if (text.find("\"error\"") != std::string::npos) fail(text);
  return text;
}

int output_tokens(const std::string& result) {
  auto at = result.find("\"output_tokens\":");
  return at == std::string::npos ? 0 : std::atoi(result.c_str() + at + 16);
}

double prompt_seconds(yk_model* m, int n) {
  std::vector<int32_t> tokens(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) tokens[static_cast<size_t>(i)] = 1000 + (i * 7919) % 100000;
  const auto start = Clock::now();
  char* out = yk_logits(m, tokens.data(), tokens.size(), 0, 16, nullptr, nullptr);
  const double s = seconds_since(start);
  std::string text = out;
  yk_string_free(out);
  if (text.find("\"error\"") != std::string::npos) fail(text);
  return s;
}

double generation_seconds(yk_model* m, int n) {
  Run first, full;
  chat(m, 1, first);
  const double t1 = seconds_since(first.start);
  const int got = output_tokens(chat(m, n, full));
  const double tn = seconds_since(full.start);
  if (got < n) fail("the answer ended after " + std::to_string(got) + " of " + std::to_string(n) + " tokens");
  return (tn - t1) * n / (n - 1);
}

void parse_cost(yk_model* m, int n) {
  Run run;
  chat(m, n, run);
  const size_t got = run.at.size();
  if (got < 512) fail("the long answer gave only " + std::to_string(got) + " deltas");
  const double first = (run.at[256] - run.at[0]) / 256;
  const double last = (run.at[got - 1] - run.at[got - 257]) / 256;
  std::printf("parse_first256_ms_per_token %.3f\n", first * 1000);
  std::printf("parse_last256_ms_per_token %.3f\n", last * 1000);
  std::printf("parse_last_over_first %.3f\n", last / first);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  const int n = argc > 3 ? std::atoi(argv[3]) : 0;
  with_tools = argc == 5 && mode == "parse" && std::string(argv[4]) == "tools";
  if ((argc != 4 && !with_tools) || (mode != "pp" && mode != "tg" && mode != "parse") || n < 2 ||
      (mode == "parse" && n < 512)) {
    fail("usage: shim_bench MODEL.gguf pp|tg|parse TOKENS [tools]");
  }
  // The prompt of pp, or the answer and its short prompt (llama-bench's
  // context holds its tokens alone).
  const int32_t context = mode == "pp" ? n : mode == "tg" ? n + 64 : n + 512;
  char* error = nullptr;
  yk_model* m = yk_model_load(argv[1], context, mode != "pp", nullptr, nullptr, &error);
  if (m == nullptr) fail(error ? error : "load failed");
  if (mode == "parse") {
    parse_cost(m, n);
  } else {
    // The shim gives llama.cpp one thread per physical core.
    std::printf("threads %d\n", common_cpu_get_num_physical_cores());
    double s = 0;
    if (mode == "pp") {
      prompt_seconds(m, n);  // warm-up
      s = prompt_seconds(m, n);
    } else {
      Run warm;
      chat(m, 1, warm);
      s = generation_seconds(m, n);
    }
    std::printf("seconds %.6f\n", s);
  }
  yk_model_free(m);
  return 0;
}
