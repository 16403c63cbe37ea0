// Added tokens: recognized inside the text before the model runs, matched
// leftmost-longest with a byte trie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flat_map.h"
#include "models.h"
#include "normalized.h"
#include "normalizers.h"

namespace mevaro_tokenizer::detail {

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class TokenTrie {
 public:
  void add(const std::string& key, std::uint32_t token_index);
  // The longest key starting at text[pos]: returns its length and sets
  // `token_index`, or returns 0.
  std::size_t longest(std::string_view text, std::size_t pos, std::uint32_t& token_index) const noexcept;
  bool empty() const noexcept { return terminal_.size() <= 1; }
  // Calls fn(length, token_index) for every key that starts at text[pos],
  // shortest first.
  template <class Fn>
  void prefixes(std::string_view text, std::size_t pos, Fn&& fn) const {
    std::uint32_t node = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const auto* c = children_.find(PairMap::key(node, static_cast<unsigned char>(text[i])));
      if (c == nullptr) return;
      node = c->id;
      if (terminal_[node] >= 0) fn(i + 1 - pos, static_cast<std::uint32_t>(terminal_[node]));
    }
  }

 private:
  PairMap children_;                // (node, byte) → child node
  std::vector<std::int64_t> terminal_{-1};  // per node: token index or -1
  bool first_byte_[256] = {};
};

class AddedVocabulary {
 public:
  // Registers the tokens in file order. As in the reference, a token whose
  // content the model knows takes the model's id, and any other token the
  // next id after the vocabulary and the tokens before it; the ids written
  // in the file are not used. Normalized tokens are matched in their
  // normalized form (`normalizer` may be null). Throws LoadError.
  void build(std::vector<AddedToken> tokens, const Model& model, const Normalizer* normalizer);

  // Splits the original text around non-normalized tokens, normalizes the
  // rest and splits it around normalized tokens.
  Pieces extract_and_normalize(std::string_view text, const Normalizer* normalizer) const;

  bool token_to_id(std::string_view content, std::uint32_t& id) const noexcept;

 private:
  // Appends the spans of bytes [b, e) of `text` around the tokens of `trie`.
  void split_with(const TokenTrie& trie, std::string_view text, std::size_t b, std::size_t e,
                  std::vector<Span>& out) const;

  std::vector<AddedToken> tokens_;  // per trie entry: the flags and id in force
  StringIdMap by_content_;
  TokenTrie raw_;
  TokenTrie normalized_;
};

}  // namespace mevaro_tokenizer::detail
