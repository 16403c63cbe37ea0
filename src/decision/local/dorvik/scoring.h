// Dorvik scoring: the compiled questions of one request are read by the
// installed GGUF model, one forward pass each, and the logits of the
// question's decision slots at the prompt's final position become the
// answer's probabilities. Nothing is generated.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "decision/local/catalog.h"
#include "decision/local/dorvik/prompt.h"
#include "decision/response.h"
#include "model_storage/locks.h"
#include "rt/channel.h"
#include "support/error.h"

namespace tovra::local::native {
class Model;
}

namespace tovra::decision::local::dorvik {

// The context of a Dorvik model, and so the largest prompt, in tokens.
inline constexpr std::int32_t kContextSize = 2048;
// Every prompt token id is below this: the pinned vocabulary's size.
inline constexpr std::uint32_t kVocabularySize = kFirstDecisionToken + kDecisionTokens;

// What the "dorvik-decision" thread sends back.
using WorkerResult = std::variant<DecisionResponse, Error>;

// The body of the "dorvik-decision" thread: run(), then its result on
// `reply` (dropped when nobody waits any more). Anything but a tovra::Error
// escaping run() ends the thread without a result. `manifest` points into
// the process-wide catalog.
void worker_main(std::filesystem::path directory, std::vector<CompiledQuestion> questions, const Manifest* manifest,
                 rt::OneshotSender<WorkerResult> reply) noexcept;

// Verifies the contract, loads the model's GGUF, checks its decision
// vocabulary, tokenizes every prompt, then scores each question in order.
// The response names the model "{id}@{revision}" and counts the prompt
// tokens as input tokens. Blocking: shim calls run on blocking workers,
// one at a time. Throws tovra::Error, the first failure of any step (the
// shim's refusal of non-finite logits as answer()'s "Dorvik returned invalid
// decision slot logits."); the model is released on every path before it
// returns.
DecisionResponse run(const std::filesystem::path& directory, const std::vector<CompiledQuestion>& questions,
                     const Manifest& manifest);

// Opens `path` under its shared model-storage lock and loads it with a
// context of kContextSize tokens, without chat templates, on a blocking
// worker. Throws "Could not load the installed Dorvik GGUF with llama.cpp."
// with the underlying error as its cause.
std::shared_ptr<::tovra::local::native::Model> load(const std::filesystem::path& path);

// Tokenizes `text` on a blocking worker (tokenize_blocking). Every failure
// is thrown as "Dorvik prompt tokenization failed." with the underlying
// error as its cause.
std::vector<std::int32_t> tokenize_prompt(const std::shared_ptr<::tovra::local::native::Model>& model, const std::string& text,
                                          bool add_special);

// yk_tokenize under the model's lock; special-token texts become their
// single ids. Throws "Local model lock failed", "Local inference cancelled"
// when `cancelled` is already raised, the shim's error, or the reader's
// error for a reply that is not a list of i32.
std::vector<std::int32_t> tokenize_blocking(::tovra::local::native::Model& model, const std::string& text, bool add_special,
                                            const std::atomic<bool>& cancelled);

// yk_logits under the model's lock: the final-position logits of token ids
// first .. first + slots - 1 after decoding `tokens` from a cleared
// context. The shim polls `cancelled` between chunks of at most 512 tokens
// ("Local inference cancelled"). Throws the shim's errors unchanged.
std::vector<float> logits_blocking(::tovra::local::native::Model& model, const std::vector<std::int32_t>& tokens,
                                   std::uint32_t first, std::size_t slots, const std::atomic<bool>& cancelled);

// The answer of one question from the logits of its slots (slot order):
// a single-precision softmax, mapped to canonical order through
// question.order, then renormalised in double precision. Throws "Dorvik
// returned invalid decision slot logits." for a count other than the
// candidates' or a non-finite logit, and "Dorvik returned an invalid
// probability distribution." when the probabilities do not sum to a
// positive finite value. Nothing is rounded.
Answer answer(const CompiledQuestion& question, const std::vector<float>& logits);

}  // namespace tovra::decision::local::dorvik
