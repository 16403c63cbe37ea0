// llama.cpp: a model written by make_gguf loads on the CPU, tokenizes with
// its real vocabulary, and decodes a few greedy tokens with sane logits.
#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/run_command.h"
#include "common/temp_dir.h"

namespace {

using tovra::test::command_text;
using tovra::test::read_file;
using tovra::test::run_command;
using tovra::test::TempDir;

// Has the generator command write small GGUF files into a per-test directory, then loads them
// through llama.cpp and checks what comes back. make_model runs the command and hands its path to
// load, which returns a model the test must free; tokenize turns text into prompt tokens for the
// decode loop. The parameterized test takes the whole path from vocabulary to sampled tokens,
// while the plain tests cover seeds, chat templates and refused command lines. The backend is
// initialised in SetUpTestSuite, before a test loads a model.
const std::string kModels = TOVRA_LLAMA_MODELS_DIR;

// Drops messages of every level, errors included, so a failed load shows up only as the null
// pointer the tests assert on.
void quiet(ggml_log_level, const char*, void*) {}

class Llama : public ::testing::Test {
 protected:
  // Runs once per suite, and LlamaVocab inherits it. The log callback goes in first so that
  // backend start-up is silent too.
  static void SetUpTestSuite() {
    llama_log_set(quiet, nullptr);
    llama_backend_init();
  }

  // Runs make_gguf; returns the model path, or "" after recording a failure.
  std::string make_model(const std::string& name, std::vector<std::string> flags) {
    const std::string out = (dir_ / name).string();
    std::vector<std::string> argv = {TOVRA_MAKE_GGUF, "--out", out};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto made = run_command(argv);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
    // caller has to check for the empty path itself.
    EXPECT_EQ(made.exit_code, 0) << command_text(argv) << "\n" << made.output;
    return made.exit_code == 0 ? out : "";
  }

  // GoogleTest builds a new fixture for each test, so file names have to differ only within one
  // test.
  TempDir dir_;
};

// Returns null on failure; otherwise the caller owns the model and frees it with llama_model_free.
// No layers are offloaded to a GPU, and vocab_only skips the weights.
llama_model* load(const std::string& path, bool vocab_only = false) {
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  params.vocab_only = vocab_only;
  return llama_model_load_from_file(path.c_str(), params);
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
  // One slot per byte plus eight spare for added special tokens: the 28-byte test sentence gets 36
  // slots.
  std::vector<llama_token> tokens(text.size() + 8);
  int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), /*add_special=*/true, /*parse_special=*/false);
  // llama_tokenize returns a negative count when the buffer is too small. That becomes an empty
  // vector here, which the caller's minimum-size assertion catches.
  tokens.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tokens;
}

struct VocabCase {
  const char* vocab;  // file under llama.cpp's models/
  int32_t n_tokens;   // as that file lists them
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a parameter
// instead of the struct's raw bytes.
void PrintTo(const VocabCase& c, std::ostream* os) { *os << c.vocab; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Llama.
class LlamaVocab : public Llama, public ::testing::WithParamInterface<VocabCase> {};

TEST_P(LlamaVocab, LoadsTokenizesAndDecodesGreedily) {
  const VocabCase& c = GetParam();
  // The sizes must divide: 64 / 4 gives 16 dimensions per head, and 4 heads share 2 key-value
  // heads.
  const std::string path = make_model("tiny.gguf", {"--vocab", kModels + "/" + c.vocab, "--layers", "2", "--embd",
                                                    "64", "--heads", "4", "--kv-heads", "2", "--seed", "7"});
  ASSERT_FALSE(path.empty());

  llama_model* model = load(path);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(llama_model_n_layer(model), 2);
  EXPECT_EQ(llama_model_n_embd(model), 64);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int32_t n_vocab = llama_vocab_n_tokens(vocab);
  EXPECT_EQ(n_vocab, c.n_tokens);

  std::vector<llama_token> prompt = tokenize(vocab, "Hello world, this is a test.");
  ASSERT_GE(prompt.size(), 3u);
  for (llama_token t : prompt) ASSERT_TRUE(t >= 0 && t < n_vocab) << t;
  // The pieces spell the text back: the vocabulary came across whole.
  std::string text;
  for (llama_token t : prompt) {
    char buf[64];
    int n = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, /*special=*/false);
    // A piece longer than the buffer gives a negative count, so this must hold before the cast to
    // size_t below.
    ASSERT_GE(n, 0);
    text.append(buf, static_cast<size_t>(n));
  }
  // A search, not an equality test, since the joined pieces may carry extra text such as a leading
  // space from a SentencePiece vocabulary.
  EXPECT_NE(text.find("Hello world, this is a test."), std::string::npos) << text;

  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = 128;
  // The prompt is submitted in one batch, so n_batch must cover it. At most 36 prompt tokens plus
  // 4 generated ones also fit the context of 128.
  cparams.n_batch = 128;
  cparams.n_threads = 2;
  cparams.n_threads_batch = 2;
  llama_context* ctx = llama_init_from_model(model, cparams);
  ASSERT_NE(ctx, nullptr);
  llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
  // The chain takes ownership of the greedy sampler, so freeing the chain below frees both.
  llama_sampler_chain_add(sampler, llama_sampler_init_greedy());

  // llama_batch_get_one points into the prompt vector without copying it, and asks for logits of
  // the last token only.
  ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))), 0);
  for (int step = 0; step < 4; ++step) {
    // Index -1 is the last output. The pointer is fetched anew at each step because the next
    // decode overwrites the logits.
    const float* logits = llama_get_logits_ith(ctx, -1);
    ASSERT_NE(logits, nullptr);
    ASSERT_TRUE(std::all_of(logits, logits + n_vocab, [](float v) { return std::isfinite(v); })) << "step " << step;
    // Logits are indexed by token id, so the offset of the largest one is the token greedy
    // sampling should return.
    const llama_token best = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
    llama_token next = llama_sampler_sample(sampler, ctx, -1);
    ASSERT_TRUE(next >= 0 && next < n_vocab) << next;
    EXPECT_EQ(next, best) << "greedy did not pick the largest logit at step " << step;
    // Feeding the chosen token back makes the next step's logits follow from it.
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&next, 1)), 0);
  }

  llama_sampler_free(sampler);
  llama_free(ctx);
  // The model goes last because the context uses it.
  llama_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, LlamaVocab,
                         ::testing::Values(VocabCase{"ggml-vocab-llama-spm.gguf", 32000},
                                           VocabCase{"ggml-vocab-qwen2.gguf", 151936}),
                         [](const auto& info) {
                           std::string name = info.param.vocab;
                           // The prefix is 11 characters and the suffix 5, hence 16: the 21
                           // characters of "ggml-vocab-qwen2.gguf" leave 5, "qwen2".
                           name = name.substr(11, name.size() - 16);  // between "ggml-vocab-" and ".gguf"
                           // Test names may hold only letters, digits and underscores, so
                           // "llama-spm" becomes "llama_spm".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(Llama, SameSeedWritesTheSameFile) {
  const std::vector<std::string> flags = {"--vocab", kModels + "/ggml-vocab-llama-spm.gguf", "--layers", "1",
                                          "--embd", "32", "--heads", "2"};
  auto with_seed = [&](const std::string& name, const char* seed) {
    auto f = flags;
    f.insert(f.end(), {"--seed", seed});
    return make_model(name, f);
  };
  const std::string a = with_seed("a.gguf", "3"), b = with_seed("b.gguf", "3"), c = with_seed("c.gguf", "4");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  EXPECT_EQ(read_file(a), read_file(b));
  // Without this, a generator that ignored the seed would pass the equality check above.
  EXPECT_NE(read_file(a), read_file(c));
}

TEST_F(Llama, ChatTemplateFlagReplacesTheVocabularysOwn) {
  const std::string tmpl_file = (dir_ / "template.jinja").string();
  const std::string tmpl = "{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}";
  // The temporary stream is closed at the end of this statement, so the template is on disk before
  // the generator reads it.
  std::ofstream(tmpl_file) << tmpl;
  const std::string vocab = kModels + "/ggml-vocab-qwen2.gguf";

  struct Case {
    std::vector<std::string> flags;
    bool has_template;
    std::string expected;  // when has_template and not empty: the exact text
  };
  const Case cases[] = {
      {{}, true, ""},  // the vocabulary file carries Qwen's template
      {{"--chat-template", tmpl_file}, true, tmpl},
      {{"--no-chat-template"}, false, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::vector<std::string> flags = {"--vocab", vocab, "--layers", "1", "--embd", "16", "--heads", "2"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    const std::string path = make_model("t" + std::to_string(i++) + ".gguf", flags);
    ASSERT_FALSE(path.empty());
    llama_model* model = load(path, /*vocab_only=*/true);
    ASSERT_NE(model, nullptr) << command_text(flags);
    // A null name asks for the default template. The returned text belongs to the model, so it is
    // compared before the model is freed.
    const char* found = llama_model_chat_template(model, nullptr);
    EXPECT_EQ(found != nullptr, c.has_template) << command_text(flags);
    if (found && !c.expected.empty()) {
      EXPECT_EQ(std::string(found), c.expected);
    }
    llama_model_free(model);
  }
}

TEST_F(Llama, MakeGgufRefusesABadCommandLine) {
  const std::string vocab = kModels + "/ggml-vocab-llama-spm.gguf";
  const std::string out = (dir_ / "bad.gguf").string();
  // Each of these must end with exit code 2, the code for a bad command line. Embedding 30 over 4
  // heads leaves a remainder of 2, and "2x" checks that a number with trailing text is refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--out", out},                                                   // no vocabulary
      {"--vocab", vocab},                                               // no output
      {"--vocab", vocab, "--out", out, "--embd", "30", "--heads", "4"},  // heads do not divide
      {"--vocab", vocab, "--out", out, "--heads", "4", "--kv-heads", "3"},
      {"--vocab", vocab, "--out", out, "--layers", "0"},
      {"--vocab", vocab, "--out", out, "--layers", "2x"},
      {"--vocab", vocab, "--out", out, "--frobnicate", "1"},
  };
  for (const auto& flags : cases) {
    std::vector<std::string> argv = {TOVRA_MAKE_GGUF};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto r = run_command(argv);
    EXPECT_EQ(r.exit_code, 2) << command_text(argv) << "\n" << r.output;
  }
  // A well-formed command line whose vocabulary cannot be opened must give 1 instead of 2.
  auto r = run_command({TOVRA_MAKE_GGUF, "--vocab", (dir_ / "missing.gguf").string(), "--out", out});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  // Most refused command lines above name the same output path, so this also shows that none of
  // them left a file there.
  EXPECT_FALSE(std::ifstream(out).good()) << "a failed run left " << out;
}

}  // namespace
