/*
 * Follows a compiled question from slot logits to the finished answer. The first tests give
 * answer() hand-made logits and check softmax, slot mapping and refusals. The others run complete
 * evaluations on small generated GGUF models whose slot logits are known in advance, so the
 * expected answer can be worked out with answer() itself. One model is installed for the suite and
 * shared by its tests, and a test that needs a faulty model installs a variant beside it. run()
 * checks the installation first, then loads the model and tests the prompts, and decodes last, and
 * the expected messages depend on that order.
 */
#include "decision/local/dorvik/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/dorvik_model.h"
#include "common/error_of.h"
#include "common/temp_dir.h"
#include "local/native/native.h"
#include "model_storage/locks.h"

namespace tovra::decision::local::dorvik {
namespace {

using test::error_of;

// A compiled question with the given candidates and slot order (no prompt).
CompiledQuestion compiled(Question question, std::vector<Candidate> candidates, std::vector<std::uint32_t> order) {
  // The members are filled in the order id, prompt, slot order, candidates, question. The slot
  // order needs one entry for each candidate, since it says which candidate a logit belongs to.
  return CompiledQuestion{"q", "", std::move(order), std::move(candidates), std::move(question)};
}

// No criteria are given, so the candidates below carry the default descriptions.
const Question kNoul{Question::Noul{json::Value("x"), std::nullopt}};
const std::vector<Candidate> kNoulCandidates = {{"true", "true", "yes"}, {"false", "false", "no"}};

TEST(DorvikAnswer, NoulMapsSlotsThroughTheOrder) {
  // Logits [2, 0] in slots 0 and 1 with order [1, 0]: slot 0 shows "false".
  const Answer a = answer(compiled(kNoul, kNoulCandidates, {1, 0}), {2.0f, 0.0f});
  // Softmax with the largest logit taken off first: the exponents are 0 and -2, so the terms are 1
  // and about 0.1353. Slot 1 shows "true" and gets 0.1353 / 1.1353, about 0.1192.
  const float e = std::exp(-2.0f), z = 1.0f + e;
  // The shares are computed as floats and then divided by their sum as doubles. The test repeats
  // these steps exactly, because EXPECT_DOUBLE_EQ allows four units in the last place, far less
  // than the rounding of a float.
  EXPECT_DOUBLE_EQ(std::get<Answer::Noul>(a.kind).noul, static_cast<double>(e / z) / (static_cast<double>(e / z) +
                                                                                    static_cast<double>(1.0f / z)));
  EXPECT_NEAR(std::get<Answer::Noul>(a.kind).noul, 0.1192, 1e-4);
}

TEST(DorvikAnswer, ChoiceAndScore) {
  Question::Choice c{json::Value("x"), {{"a", json::Value()}, {"b", json::Value()}, {"c", json::Value()}}};
  const std::vector<Candidate> abc = {{"a", "a", ""}, {"b", "b", ""}, {"c", "c", ""}};
  // Equal logits: the first option in byte order wins with about 1/3.
  Answer a = answer(compiled(Question{c}, abc, {2, 0, 1}), {0.5f, 0.5f, 0.5f});
  // Refers into `a`, so it may be read only until `a` is given the next answer.
  const auto& choice = std::get<Answer::Choice>(a.kind);
  EXPECT_EQ(choice.choice, "a");
  EXPECT_NEAR(choice.confidence, 1.0 / 3, 1e-7);
  EXPECT_EQ(choice.probabilities.size(), 3u);
  // The winner is found in canonical order, after the order's mapping.
  a = answer(compiled(Question{c}, abc, {2, 0, 1}), {3.0f, 0.0f, 1.0f});
  // Order {2, 0, 1} shows candidate 2 in slot 0, so the logit 3.0 belongs to "c". Without the
  // mapping the winner would be "a".
  EXPECT_EQ(std::get<Answer::Choice>(a.kind).choice, "c");

  Question::Score s{json::Value("x"), {json::Value("low"), json::parse(R"({"mid":true})"), json::Value("high")}};
  // The label "{}" of level 1 differs from the question's {"mid":true}. The legend check below
  // therefore shows that the legend is taken from the question and not from the candidates.
  const std::vector<Candidate> levels = {{"0", "low", ""}, {"1", "{}", ""}, {"2", "high", ""}};
  // Logarithms of numbers that add up to 1 come back from softmax as those numbers. The score is
  // the mean of the level indexes, 0 * 0.2 + 1 * 0.3 + 2 * 0.5 = 1.3, and the confidence is the
  // largest share, 0.5.
  a = answer(compiled(Question{s}, levels, {0, 1, 2}), {std::log(0.2f), std::log(0.3f), std::log(0.5f)});
  const auto& score = std::get<Answer::Score>(a.kind);
  EXPECT_NEAR(score.score, 1.3, 1e-6);
  EXPECT_NEAR(score.confidence, 0.5, 1e-6);
  EXPECT_NEAR(score.probabilities.at("0"), 0.2, 1e-6);
  EXPECT_NEAR(score.probabilities.at("1"), 0.3, 1e-6);
  EXPECT_EQ(score.legend.at("1"), json::parse(R"({"mid":true})"));
  EXPECT_EQ(score.legend.size(), 3u);
}

// There must be exactly one finite logit for each candidate, here two. In the accepted pair at the
// end the two values lie 6e38 apart, which is itself more than a float can hold, and the answer
// must still come out.
TEST(DorvikAnswer, RefusesBadLogits) {
  const auto q = compiled(kNoul, kNoulCandidates, {0, 1});
  const std::string bad = "Dorvik returned invalid decision slot logits.";
  EXPECT_EQ(error_of([&] { answer(q, {1.0f}); }), bad);
  EXPECT_EQ(error_of([&] { answer(q, {1.0f, 2.0f, 3.0f}); }), bad);
  EXPECT_EQ(error_of([&] { answer(q, {1.0f, INFINITY}); }), bad);
  EXPECT_EQ(error_of([&] { answer(q, {NAN, 1.0f}); }), bad);
  // Huge but finite logits stay a distribution.
  EXPECT_EQ(error_of([&] { answer(q, {3e38f, -3e38f}); }), "");
}

// One installed fixture model for the whole suite.
class DorvikScoring : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory comes first, because the GGUF and
  // the installation are written below it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    gguf_ = test::make_gguf(dir_->path(), "dorvik.gguf", test::dorvik_gguf_flags(dir_->path()));
    ASSERT_FALSE(gguf_.empty());
    manifest_ = new Manifest(test::install_dorvik(dir_->path() / "model", gguf_));
  }
  // Deleting a null pointer does nothing, so this also works when the set-up stopped before the
  // manifest was made.
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
  }
  static std::filesystem::path model_dir() { return dir_->path() / "model"; }
  // Another installation, whose GGUF comes from `flags`.
  static Manifest install_variant(const std::string& name, const std::vector<std::string>& flags) {
    // The name serves for the GGUF file and for the installation directory, and all variants share
    // one temporary directory, so each variant needs a name of its own.
    const std::string gguf = test::make_gguf(dir_->path(), name + ".gguf", flags);
    EXPECT_FALSE(gguf.empty());
    return test::install_dorvik(dir_->path() / name, gguf);
  }

  // Both arguments are raw JSON: the questions without their outer braces, and a complete state
  // value.
  static DecisionRequest request(const std::string& questions, const std::string& state = R"({"ticket":"jammed"})") {
    return DecisionRequest::from_json_text(R"({"state":)" + state +
                                           R"(,"model":"dorvik-v3.1-0.6b-f16","questions":{)" + questions + "}}");
  }

  // Shared by all tests of the suite. A test that needs a changed manifest changes a copy, and a
  // lock taken on this model must be released before the next run.
  static inline test::TempDir* dir_ = nullptr;
  static inline std::string gguf_;
  static inline Manifest* manifest_ = nullptr;
};

// One question of each type, with 2, 3 and 4 slots. The descriptions of "b" mix text, an object
// and null.
const std::string kQuestions =
    R"("a":{"type":"noul","instructions":"Needs action today?"},)"
    R"("b":{"type":"choice","instructions":"Which team?","criteria":{"billing":"refunds","shipping":{"scope":"carriers"},"support":null}},)"
    R"("c":{"type":"score","instructions":"How urgent?","criteria":["low","medium","high","critical"]})";

TEST_F(DorvikScoring, AnswersFromTheSlotLogits) {
  const DecisionRequest r = request(kQuestions);
  const auto questions = compile(r);
  const DecisionResponse response = run(model_dir(), questions, *manifest_);
  EXPECT_EQ(response.model, "dorvik-v3.1-0.6b-f16@977dd19615ca452899988d03c1c4f7e29bdda3e5");
  ASSERT_EQ(response.answers.size(), 3u);
  // Checks the response against the request it answers, on top of the comparisons below.
  response.validate_for(r);

  // Each answer is what answer() makes of the scripted logits of its slots.
  std::uint64_t tokens = 0;
  // Loaded here for its tokenizer, which gives an independent count of the prompt tokens.
  auto model = load(model_dir() / *manifest_->entry_file);
  for (const CompiledQuestion& q : questions) {
    std::vector<float> expected;
    // The scripted logit depends on the slot and not on the candidate shown there. answer() maps
    // both the expected and the real logits through the same order.
    for (std::size_t s = 0; s < q.candidates.size(); ++s) expected.push_back(test::dorvik_slot_logit(s));
    const json::Value want = answer(q, expected).to_value(), got = response.answers.at(q.id).to_value();
    ASSERT_EQ(want.at("type"), got.at("type"));
    // These are the numeric members of the three answer types together, so a key that the type at
    // hand lacks is skipped. The tolerance covers the gap between scripted and decoded logits.
    for (const char* key : {"noul", "score", "confidence"}) {
      if (want.contains(key)) {
        EXPECT_NEAR(want.at(key).get<double>(), got.at(key).get<double>(), 1e-5) << q.id << key;
      }
    }
    // A missing member reads as null on both sides, so the comparison holds for the types without
    // a choice or a legend.
    EXPECT_EQ(want.value("choice", json::Value()), got.value("choice", json::Value()));
    EXPECT_EQ(want.value("legend", json::Value()), got.value("legend", json::Value()));
    tokens += tokenize_prompt(model, q.prompt, true).size();
  }
  ASSERT_TRUE(response.usage.has_value());
  EXPECT_EQ(response.usage->input_tokens, tokens);
  // The answers are read from the logits after the prompt, so no token is generated.
  EXPECT_EQ(response.usage->output_tokens, 0u);
  // Keeps the comparison of the two sums from passing on counts that are near zero.
  EXPECT_GT(tokens, 300u);
}

TEST_F(DorvikScoring, DecisionTokensAndPromptsTokenize) {
  auto model = load(model_dir() / *manifest_->entry_file);
  const auto slots = tokenize_prompt(model, decision_tokens(0, 256), false);
  // Exactly 256 tokens for 256 texts: none may be split into pieces or merged with its neighbour.
  ASSERT_EQ(slots.size(), 256u);
  // Slot ids follow one another from 151669, so slot 17 has 151669 + 17 = 151686. The tests that
  // call logits_blocking pass 151669 as the first slot's id.
  EXPECT_EQ(slots[17], 151686);
  // The frame's special texts are single tokens, as in the real vocabulary.
  const auto frame = tokenize_prompt(model, "<|im_start|>assistant\n<think>\n\n</think>\n\n", true);
  EXPECT_EQ(frame.front(), 151644);
  EXPECT_NE(std::find(frame.begin(), frame.end(), 151667), frame.end());
  // The length is passed because a string built from the bare literal would end at the NUL, after
  // "a". With it the text keeps its three bytes and is refused.
  EXPECT_EQ(error_of([&] { tokenize_prompt(model, std::string("a\0b", 3), true); }), "Dorvik prompt tokenization failed.");
}

TEST_F(DorvikScoring, PromptLimits) {
  // A state that makes question "b"'s prompt (and "a"'s) far longer than
  // 2048 tokens fails on the first in id order, before any decoding.
  std::string long_state = "\"";
  for (int i = 0; i < 1200; ++i) long_state += "x" + std::to_string(i) + " ";
  // The state is pasted in as raw JSON, so the closing quote is needed for the request to parse.
  long_state += "\"";
  const auto questions = compile(request(kQuestions, long_state));
  // All three prompts hold the long state. The message names "a", so the lengths are tested in id
  // order and the first failure ends the run.
  EXPECT_EQ(error_of([&] { run(model_dir(), questions, *manifest_); }),
            "Dorvik rendered prompt a exceeds its 2048-token context limit; no state was truncated.");

  // An empty prompt has 0 tokens.
  auto empty = compile(request(R"("z":{"type":"noul","instructions":"x"})"));
  // Emptied after compiling, since a compiled prompt has at least its fixed frame. The length
  // message serves for this end of the range too.
  empty[0].prompt.clear();
  EXPECT_EQ(error_of([&] { run(model_dir(), empty, *manifest_); }),
            "Dorvik rendered prompt z exceeds its 2048-token context limit; no state was truncated.");

  // A token past the pinned vocabulary (only a larger vocabulary has one).
  const Manifest wide = install_variant("wide", test::dorvik_gguf_flags(dir_->path(), {}, "151936"));
  // The instructions are the text of a padding entry of the wide vocabulary, so tokenizing the
  // prompt yields an id that the pinned vocabulary lacks.
  auto outside = compile(request(R"("z":{"type":"noul","instructions":"[PAD151930]"})"));
  EXPECT_EQ(error_of([&] { run(dir_->path() / "wide", outside, wide); }),
            "Dorvik prompt contains a token outside the pinned vocabulary.");
  // A larger vocabulary is refused by the shim once decoding starts.
  EXPECT_EQ(error_of([&] { run(dir_->path() / "wide", compile(request(kQuestions)), wide); }),
            "Dorvik vocabulary differs from the pinned contract");

  // Candidate counts outside 2..255 reach no decoding.
  auto many = compile(request(R"("z":{"type":"noul","instructions":"x"})"));
  // Cut down after compiling, because a request can't hold a question with one candidate. The slot
  // order keeps its two entries, and the count tested is that of the candidates.
  many[0].candidates.resize(1);
  EXPECT_EQ(error_of([&] { run(model_dir(), many, *manifest_); }), "Dorvik raw readout needs 2 to 255 candidates.");
}

TEST_F(DorvikScoring, ModelChecksComeFirst) {
  const auto questions = compile(request(kQuestions));
  // A decision token at another id.
  const Manifest moved = install_variant("moved", test::dorvik_gguf_flags(dir_->path(), {"151686 user <|decision_17|>"}));
  // The variant puts the unpadded text <|decision_17|> at id 151686, so the padded token of slot
  // 17 no longer encodes to its expected id. One wrong slot out of 256 is enough to refuse the
  // model.
  EXPECT_EQ(error_of([&] { run(dir_->path() / "moved", questions, moved); }),
            "Dorvik tokenizer does not encode every decision token at the pinned ID.");

  // The contract is checked before the entry file is looked for.
  Manifest no_entry = *manifest_;
  // Works on a copy, because later tests use the shared manifest.
  no_entry.entry_file.reset();
  EXPECT_EQ(error_of([&] { run(model_dir(), questions, no_entry); }), "Dorvik is missing its GGUF entry file.");
  // Has both faults, a missing entry file and a wrong checksum. The checksum message shows which
  // of the two is looked at first.
  Manifest damaged = no_entry;
  // Replaces the first digit by one that is certain to differ: "0" becomes "1" and anything else
  // becomes "0".
  damaged.files[1].sha256[0] = damaged.files[1].sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(error_of([&] { run(model_dir(), questions, damaged); }),
            "Dorvik artifact failed its pinned checksum: dorvik-v3.1-0.6b.tokenizer.json");

  // A GGUF locked by a storage move.
  {
    // The lock is held to the end of this block, so run() meets it when it tries to load the
    // model.
    auto moving = model_storage::lock(model_dir() / *manifest_->entry_file, model_storage::LockMode::Exclusive);
    // Caught by hand, because the causes are needed as well as the message.
    try {
      run(model_dir(), questions, *manifest_);
      ADD_FAILURE() << "ran under a move";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Could not load the installed Dorvik GGUF with llama.cpp.");
      ASSERT_FALSE(e.causes().empty());
      EXPECT_EQ(e.causes()[0], "Model storage is being moved. Retry after the move finishes.");
    }
  }
  // A GGUF that llama.cpp cannot read (the contract only measures it).
  const Manifest broken = install_variant("broken", test::dorvik_gguf_flags(dir_->path()));
  {
    std::string bytes = test::read_file(dir_->path() / "broken" / *broken.entry_file);
    // Overwrites the first 64 bytes, where a GGUF has its magic number and header. The size stays
    // the same, so the contract check still passes and the failure comes from loading.
    std::fill(bytes.begin(), bytes.begin() + 64, 'x');
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // run() opens it.
    std::ofstream(dir_->path() / "broken" / *broken.entry_file, std::ios::binary) << bytes;
  }
  try {
    run(dir_->path() / "broken", questions, broken);
    ADD_FAILURE() << "loaded a broken GGUF";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Could not load the installed Dorvik GGUF with llama.cpp.");
    // The cause is the loader's own text, so the test asks only that there is one.
    EXPECT_FALSE(e.causes().empty());
  }
  // The lock of every run is gone with its model.
  EXPECT_NO_THROW(model_storage::lock(model_dir() / *manifest_->entry_file, model_storage::LockMode::Exclusive));
}

TEST_F(DorvikScoring, NonFiniteLogitsAreRefused) {
  // A vocabulary of 151925 entries just covers the 256 slot ids, 151669 to 151924, so slot logits
  // can be read by id even though no entry is a decision token.
  const Manifest nan = install_variant("nan", {"--vocab", test::vocab_file("qwen2"), "--vocab-size", "151925",
                                              "--layers", "1", "--embd", "8", "--heads", "2", "--nan-logits",
                                              "--no-chat-template"});
  // That vocabulary has no decision tokens; score directly.
  auto model = load(dir_->path() / "nan" / *nan.entry_file);
  std::atomic<bool> never{false};
  // Any ids within the vocabulary will do, since the model gives NaN logits whatever the prompt.
  const std::vector<std::int32_t> tokens = {1, 2, 3};
  EXPECT_EQ(error_of([&] { logits_blocking(*model, tokens, 151669, 2, never); }), "Dorvik returned non-finite logits");

  // A whole evaluation reports them as the scorer does any bad slot logit.
  auto flags = test::dorvik_gguf_flags(dir_->path());
  flags.push_back("--nan-logits");
  const Manifest decision_nan = install_variant("decision-nan", flags);
  // logits_blocking names non-finite logits in the call above. A whole run reports the message
  // that answer() gives for a bad slot logit.
  EXPECT_EQ(error_of([&] { run(dir_->path() / "decision-nan", compile(request(kQuestions)), decision_nan); }),
            "Dorvik returned invalid decision slot logits.");
}

TEST_F(DorvikScoring, CancellationFlags) {
  auto model = load(model_dir() / *manifest_->entry_file);
  std::atomic<bool> raised{true}, never{false};
  // Tokenizing tests the flag itself and leaves the model usable.
  EXPECT_EQ(error_of([&] { tokenize_blocking(*model, "hello", false, raised); }), "Local inference cancelled");
  // Uses the same model that has just refused a call. The prompt is compiled anew and has to be a
  // real one, because its logits are compared below.
  const auto prompt = tokenize_blocking(*model, compile(request(kQuestions))[0].prompt, true, never);
  // Decoding leaves the flag to the shim, which sees it within one chunk.
  EXPECT_EQ(error_of([&] { logits_blocking(*model, prompt, 151669, 2, raised); }), "Local inference cancelled");
  // Decodes the same prompt after a cancelled attempt. The scripted values must still come out, so
  // nothing left over from that attempt may reach this result. Four slots are read although the
  // question has two candidates, as the count is the caller's choice.
  const auto logits = logits_blocking(*model, prompt, 151669, 4, never);
  ASSERT_EQ(logits.size(), 4u);
  for (std::size_t s = 0; s < 4; ++s) EXPECT_NEAR(logits[s], test::dorvik_slot_logit(s), 1e-4);
}

TEST_F(DorvikScoring, WorkerThreadSendsItsResult) {
  const DecisionRequest r = request(kQuestions);
  auto [tx, rx] = rt::oneshot<WorkerResult>();
  // std::thread copies its arguments, but manifest_ is a pointer, so the manifest itself must
  // outlive the thread. The sending end can only be moved.
  std::thread t(worker_main, model_dir(), compile(r), manifest_, std::move(tx));
  auto result = rx.recv();
  // Joined before the ASSERT lines, which may leave the test early. Destroying a thread that is
  // still joinable ends the whole program.
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<DecisionResponse>(*result));
  std::get<DecisionResponse>(*result).validate_for(r);

  // An error is sent as a value; nobody waiting is no problem.
  Manifest no_entry = *manifest_;
  no_entry.entry_file.reset();
  auto [tx2, rx2] = rt::oneshot<WorkerResult>();
  // Called directly on this thread: the error has to be stored in the channel until it is received
  // on the next line. The exception from the missing entry file must not leave worker_main.
  worker_main(model_dir(), compile(r), &no_entry, std::move(tx2));
  auto failed = rx2.recv();
  ASSERT_TRUE(failed && std::holds_alternative<Error>(*failed));
  EXPECT_EQ(std::get<Error>(*failed).message(), "Dorvik is missing its GGUF entry file.");
  {
    // The receiving end is moved into an inner block and destroyed there, before the worker
    // starts. The worker then has an error to send and nobody to take it, and the test passes if
    // the call simply returns.
    auto [tx3, rx3] = rt::oneshot<WorkerResult>();
    { auto gone = std::move(rx3); }
    worker_main(model_dir(), compile(r), &no_entry, std::move(tx3));
  }
}

}  // namespace
}  // namespace tovra::decision::local::dorvik
