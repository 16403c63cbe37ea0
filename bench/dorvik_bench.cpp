// Dorvik scoring speed on one GGUF with the pinned decision vocabulary, one
// run per figure, for bench/dorvik_bench.sh to set beside llama-bench's in
// interleaved rounds: one question whose prompt has at most TOKENS tokens,
// scored with the model loaded (tokenizing, one forward pass through the
// shim, the answer) after a warm-up pass as llama-bench makes one, the
// forward pass of that scoring alone, and the whole evaluation as the worker
// runs it (contract check, load, decision vocabulary, tokenizing, forward
// pass). Prints one "name value" line per figure: prompt_tokens, then
// score_seconds, logits_seconds and run_seconds.
//
//   dorvik_bench MODEL.gguf WORK_DIR TOKENS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decision/local/dorvik/contract.h"
#include "decision/local/dorvik/prompt.h"
#include "decision/local/dorvik/scoring.h"
#include "local/native/native.h"
#include "support/json.h"
#include "support/sha256.h"

namespace {

namespace fs = std::filesystem;
namespace dorvik = tovra::decision::local::dorvik;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A one-question request whose state is `words` short words.
tovra::decision::DecisionRequest request(int words) {
  std::string state = "\"";
  for (int i = 0; i < words; ++i) state += " w" + std::to_string(i % 97);
  state += "\"";
  return tovra::decision::DecisionRequest::from_json_text(
      R"({"state":)" + state +
      R"(,"model":"dorvik-v3.1-0.6b-f16","questions":{"q":{"type":"choice","instructions":"Which team?","criteria":{"billing":"refunds","shipping":"carriers","support":"everything else"}}}})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dorvik_bench MODEL.gguf WORK_DIR TOKENS\n");
    return 2;
  }
  const fs::path gguf = argv[1], dir = argv[2];
  const int target = std::atoi(argv[3]);
  try {
    // An installation of the GGUF and the contract alone.
    fs::create_directories(dir);
    const std::string entry = "dorvik-v3.1-0.6b-F16.gguf";
    if (!fs::exists(dir / entry)) fs::create_symlink(fs::absolute(gguf), dir / entry);
    tovra::json::Value contract = {{"schema_version", std::string(dorvik::kSchema)},
                                   {"decision_token_assignment", "presented_slot"},
                                   {"max_runtime_choices", 255},
                                   {"null_token_index", 255},
                                   {"decision_prompt_enable_thinking", false}};
    contract["decision_tokens"] = tovra::json::Value::array();
    contract["decision_token_ids"] = tovra::json::Value::array();
    for (std::size_t s = 0; s < 256; ++s) {
      contract["decision_tokens"].push_back(dorvik::decision_tokens(s, s + 1));
      contract["decision_token_ids"].push_back(dorvik::kFirstDecisionToken + s);
    }
    const std::string contract_text = contract.dump();
    std::ofstream(dir / dorvik::kServingContract, std::ios::binary) << contract_text;
    tovra::decision::local::Manifest m;
    m.id = "dorvik-v3.1-0.6b-f16";
    m.revision = "bench";
    m.entry_file = entry;
    m.files = {{entry, "", static_cast<std::uint64_t>(fs::file_size(dir / entry)), ""},
               {std::string(dorvik::kServingContract), "", contract_text.size(), tovra::sha256_hex(contract_text)}};

    auto model = dorvik::load(dir / entry);
    // Grow the state until the prompt reaches the target length.
    int words = 1;
    std::vector<std::int32_t> tokens;
    std::vector<dorvik::CompiledQuestion> compiled;
    for (int lo = 1, hi = 4 * target; lo <= hi;) {
      const int mid = (lo + hi) / 2;
      auto c = dorvik::compile(request(mid));
      auto t = dorvik::tokenize_prompt(model, c[0].prompt, true);
      if (static_cast<int>(t.size()) <= target) {
        words = mid, tokens = t, compiled = std::move(c);
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    std::printf("prompt_tokens %zu\n", tokens.size());

    std::atomic<bool> never{false};
    dorvik::logits_blocking(*model, tokens, dorvik::kFirstDecisionToken, 3, never);  // warm-up
    auto start = Clock::now();
    auto t = dorvik::tokenize_prompt(model, compiled[0].prompt, true);
    auto l0 = Clock::now();
    auto logits = dorvik::logits_blocking(*model, t, dorvik::kFirstDecisionToken, compiled[0].candidates.size(), never);
    const double logits_only = seconds_since(l0);
    (void)dorvik::answer(compiled[0], logits);
    const double score = seconds_since(start);
    model.reset();
    start = Clock::now();
    (void)dorvik::run(dir, compiled, m);
    const double whole = seconds_since(start);
    std::printf("score_seconds %.6f\nlogits_seconds %.6f\nrun_seconds %.6f\n", score, logits_only, whole);
    (void)words;
  } catch (const tovra::Error& e) {
    std::fprintf(stderr, "dorvik_bench: %s\n", e.full_text().c_str());
    return 1;
  }
  return 0;
}
