// Models: turn one pre-tokenized word into tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "json_load.h"
#include "json_util.h"

namespace mevaro_tokenizer::detail {

// A token of a word: its id and its byte range inside the word.
struct Token {
  std::uint32_t id;
  std::uint32_t start;
  std::uint32_t end;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the tokens of `word` (non-empty) to `out`; throws EncodeError.
  virtual void tokenize(std::string_view word, std::vector<Token>& out) const = 0;
  virtual bool token_to_id(std::string_view token, std::uint32_t& id) const noexcept = 0;
  // The vocabulary's text of `id` (what the reference calls the token's
  // value), or the empty text for an id the vocabulary lacks.
  virtual std::string_view id_to_token(std::uint32_t id) const noexcept = 0;
  // The number of entries of the vocabulary.
  virtual std::size_t vocab_size() const noexcept = 0;
};

// Builds the model described by `j`, whose vocabulary and merges the parser
// may have moved into `tables`; throws LoadError "unsupported model type
// `X`" for types this reader lacks.
std::unique_ptr<Model> make_model(const Json& j, ModelTables& tables);

std::unique_ptr<Model> make_bpe(const Json& j, ModelTables& tables);
std::unique_ptr<Model> make_wordlevel(const Json& j, ModelTables& tables);
std::unique_ptr<Model> make_wordpiece(const Json& j, ModelTables& tables);
std::unique_ptr<Model> make_unigram(const Json& j, ModelTables& tables);

class StringIdMap;
// The model's token → id table.
StringIdMap read_vocab(const Json& j, ModelTables& tables);

}  // namespace mevaro_tokenizer::detail
