/*
 * Turns compiled Dorvik questions into answers by reading one logit per candidate from a llama.cpp
 * model. run() checks the contract, loads the model, proves that its tokenizer agrees with the
 * pinned decision ids and tokenizes the prompts before it scores the first one. Shim calls go
 * through blocking(), each with a flag of its own, and the tokenize and logits calls hold the
 * model's lock only around the native call. answer() is plain arithmetic: it takes logits in slot
 * order and uses the question's order to bring them back to canonical order.
 */
#include "decision/local/dorvik/scoring.h"

#include <cmath>
#include <exception>
#include <limits>

#include "decision/local/dorvik/contract.h"
#include "local/native/native.h"
#include "rt/offload.h"
#include "yk.h"

namespace tovra::decision::local::dorvik {
namespace {

namespace native = tovra::local::native;
using Flag = std::shared_ptr<std::atomic<bool>>;

constexpr const char* kInvalidSlotLogits = "Dorvik returned invalid decision slot logits.";

// Runs one shim call on a blocking worker with its own cancellation flag,
// raised when this waiter leaves (returns, throws or is cancelled). The
// call's own tovra::Error passes through; anything else it throws is a
// failed worker.
template <class Fn>
auto blocking(Fn fn) {
  // The closure below shares ownership of the flag, so a worker still running after this frame has
  // gone reads a live flag, by then raised.
  native::Cancellation cancellation;
  auto flag = cancellation.flag();
  try {
    return rt::offload([fn = std::move(fn), flag]() mutable { return fn(flag); });
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("The local inference worker failed", {e.what()});
  }
}

}  // namespace

std::shared_ptr<native::Model> load(const std::filesystem::path& path) {
  return with_context("Could not load the installed Dorvik GGUF with llama.cpp.", [&] {
    model_storage::Lock file = model_storage::use_file(path);
    std::string text = path.string();
    if (text.find('\0') != std::string::npos) throw Error("The model path contains a NUL byte.");
    // The worker owns the file from here: the model keeps it, or it is
    // closed when loading fails.
    auto shared_file = std::make_shared<model_storage::Lock>(std::move(file));
    return blocking([text = std::move(text), shared_file](Flag flag) mutable {
      return native::load_blocking(text, std::move(*shared_file), kContextSize, false, std::move(flag));
    });
  });
}

std::vector<std::int32_t> tokenize_blocking(native::Model& model, const std::string& text, bool add_special,
                                            const std::atomic<bool>& cancelled) {
  auto guard = model.lock();
  if (cancelled.load(std::memory_order_acquire)) {
    guard.reset();  // not a holder that failed: the model stays usable
    throw Error("Local inference cancelled");
  }
  char* raw = yk_tokenize(guard->handle(), text.c_str(), add_special);
  // The lock is given up before the reply is parsed: an error thrown from here on is then not one
  // of a failing lock holder, and other users of the model need not wait for the parsing.
  guard.reset();
  const json::Value reply = native::response(raw);
  std::vector<std::int32_t> tokens;
  if (!reply.is_object() || !reply.contains("tokens")) throw Error("missing field `tokens`");
  json::decode(reply.at("tokens"), tokens);
  return tokens;
}

std::vector<float> logits_blocking(native::Model& model, const std::vector<std::int32_t>& tokens, std::uint32_t first,
                                   std::size_t slots, const std::atomic<bool>& cancelled) {
  auto guard = model.lock();
  // The shim's callback takes an untyped, non-const pointer, hence the const_cast. `cancelled` has
  // to stay alive until the call returns, which the shared flag in blocking()'s closure ensures.
  char* raw = yk_logits(guard->handle(), tokens.data(), tokens.size(), first, slots, native::cancelled,
                        const_cast<std::atomic<bool>*>(&cancelled));
  guard.reset();
  const json::Value reply = native::response(raw);
  if (!reply.is_object() || !reply.contains("logits")) throw Error("missing field `logits`");
  const json::Ref logits(reply.at("logits"));
  if (!logits->is_array()) logits.invalid_type("a sequence");
  std::vector<float> out;
  out.reserve(logits.size());
  // A value beyond single precision reads as infinite.
  for (std::size_t i = 0; i < logits.size(); ++i) out.push_back(static_cast<float>(json::read_f64(logits.at(i))));
  return out;
}

std::vector<std::int32_t> tokenize_prompt(const std::shared_ptr<native::Model>& model, const std::string& text,
                                          bool add_special) {
  return with_context("Dorvik prompt tokenization failed.", [&] {
    // tokenize_blocking() hands the text over as a C string, so a NUL inside it would silently cut
    // the prompt short.
    if (text.find('\0') != std::string::npos) throw Error("The prompt contains a NUL byte.");
    // The closure holds its own share of the model and a copy of the text, because the worker may
    // outlast a waiter that was cancelled.
    return blocking([model, text, add_special](Flag cancelled) {
      native::WorkerMark mark;
      return tokenize_blocking(*model, text, add_special, *cancelled);
    });
  });
}

Answer answer(const CompiledQuestion& question, const std::vector<float>& logits) {
  const std::size_t n = question.candidates.size();
  // Only the lengths are compared here; the entries of `order` must already be a permutation of 0
  // to n-1, since they index `p` below.
  if (logits.size() != n || question.order.size() != n) throw Error(kInvalidSlotLogits);
  for (float l : logits)
    if (!std::isfinite(l)) throw Error(kInvalidSlotLogits);

  // The softmax in single precision, as the logits come; only the
  // probabilities are widened.
  float m = -std::numeric_limits<float>::infinity();
  // Subtracting the largest logit keeps each exponent at or below 0, so exp() cannot overflow, and
  // the largest term is exactly 1, so z is at least 1. Logits {1, 3} give e = {0.135, 1} and z =
  // 1.135.
  for (float l : logits) m = std::max(m, l);
  std::vector<float> e(n);
  float z = 0.0f;
  for (std::size_t s = 0; s < n; ++s) {
    e[s] = std::exp(logits[s] - m);
    z += e[s];
  }
  std::vector<double> p(n);
  // Slot s belongs to candidate order[s]. With the logits {1, 3} and order {1, 0}, slot 1 wins and
  // its 0.881 lands in p[0], while slot 0's 0.119 lands in p[1].
  for (std::size_t s = 0; s < n; ++s) p[question.order[s]] = static_cast<double>(e[s] / z);
  double total = 0.0;
  for (double x : p) total += x;
  // A question without candidates also ends here, as its total is 0.
  if (!std::isfinite(total) || !(total > 0.0)) throw Error("Dorvik returned an invalid probability distribution.");
  for (double& x : p) x /= total;
  std::size_t best = 0;
  // The strict comparison lets the lower canonical index win a tie.
  for (std::size_t k = 1; k < n; ++k)
    if (p[k] > p[best]) best = k;

  // candidates() puts true first for a noul question, so p[0] is the probability of true whichever
  // slot presented it.
  if (std::holds_alternative<Question::Noul>(question.question.kind)) return Answer{Answer::Noul{p[0]}};
  std::map<std::string, double> probabilities;
  for (std::size_t k = 0; k < n; ++k) probabilities[question.candidates[k].value] = p[k];
  if (std::holds_alternative<Question::Choice>(question.question.kind))
    return Answer{Answer::Choice{question.candidates[best].value, std::move(probabilities), p[best]}};
  const auto& levels = std::get<Question::Score>(question.question.kind).criteria;
  double score = 0.0;
  std::map<std::string, json::Value> legend;
  for (std::size_t k = 0; k < n; ++k) {
    // The score is the expected level, not the winning one: p = {0.2, 0.5, 0.3} gives 0.5 + 0.6 =
    // 1.1, while the last field of the answer is the winner's 0.5.
    score += static_cast<double>(k) * p[k];
    if (k < levels.size()) legend[std::to_string(k)] = levels[k];
  }
  return Answer{Answer::Score{score, std::move(legend), std::move(probabilities), p[best]}};
}

DecisionResponse run(const std::filesystem::path& directory, const std::vector<CompiledQuestion>& questions,
                     const Manifest& manifest) {
  verify_contract(manifest, directory);
  if (!manifest.entry_file) throw Error("Dorvik is missing its GGUF entry file.");
  const std::shared_ptr<native::Model> model = load(directory / *manifest.entry_file);

  // No special tokens are added here, because a single extra one would make 257 ids and fail the
  // count. Equal ids matter because the logits are later read by id alone, starting at
  // kFirstDecisionToken.
  const std::vector<std::int32_t> slots = tokenize_prompt(model, decision_tokens(0, kDecisionTokens), false);
  bool pinned = slots.size() == kDecisionTokens;
  for (std::size_t s = 0; pinned && s < kDecisionTokens; ++s)
    pinned = slots[s] == static_cast<std::int32_t>(kFirstDecisionToken + s);
  if (!pinned) throw Error("Dorvik tokenizer does not encode every decision token at the pinned ID.");

  // Every prompt is tokenized before any forward pass, so that one
  // over-long prompt costs no decoding.
  std::vector<std::vector<std::int32_t>> prompts;
  prompts.reserve(questions.size());
  for (const CompiledQuestion& q : questions) {
    std::vector<std::int32_t> tokens = tokenize_prompt(model, q.prompt, true);
    // A prompt of exactly 2048 tokens still passes.
    if (tokens.empty() || tokens.size() > static_cast<std::size_t>(kContextSize)) {
      throw Error("Dorvik rendered prompt " + q.id + " exceeds its " + std::to_string(kContextSize) +
                  "-token context limit; no state was truncated.");
    }
    for (std::int32_t t : tokens)
      if (static_cast<std::uint32_t>(t) >= kVocabularySize)
        throw Error("Dorvik prompt contains a token outside the pinned vocabulary.");
    prompts.push_back(std::move(tokens));
  }

  DecisionResponse response;
  response.model = manifest.id + "@" + manifest.revision;
  Usage usage;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const CompiledQuestion& q = questions[i];
    const std::size_t n = q.candidates.size();
    if (n < 2 || n > kMaxCandidates) throw Error("Dorvik raw readout needs 2 to 255 candidates.");
    std::vector<float> logits;
    try {
      // Only the first n decision ids are read: three candidates use 151669 to 151671. The token
      // list is copied for the worker, and prompts[i] is still needed for the usage count.
      logits = blocking([model, tokens = prompts[i], n](Flag cancelled) {
        native::WorkerMark mark;
        return logits_blocking(*model, tokens, kFirstDecisionToken, n, *cancelled);
      });
    } catch (const Error& e) {
      // The shim's reply has no form for an infinity or NaN, so it refuses
      // them itself; to the evaluation they are invalid slot logits like
      // any other.
      if (e.message() == YK_NON_FINITE_LOGITS) throw Error(kInvalidSlotLogits);
      throw;
    }
    response.answers[q.id] = answer(q, logits);
    usage.input_tokens += prompts[i].size();
  }
  response.usage = usage;
  return response;
}

void worker_main(std::filesystem::path directory, std::vector<CompiledQuestion> questions, const Manifest* manifest,
                 rt::OneshotSender<WorkerResult> reply) noexcept {
  // Filled with either outcome inside the try block, so that the send happens once, after run()
  // has released the model.
  std::optional<WorkerResult> result;
  try {
    result.emplace(run(directory, questions, *manifest));
  } catch (const Error& e) {
    result.emplace(e);
  } catch (...) {
    // The reply sender goes with this frame: the waiter learns the worker
    // died.
    return;
  }
  reply.send(std::move(*result));
}

}  // namespace tovra::decision::local::dorvik
