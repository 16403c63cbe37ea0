// WordPiece: greedy longest-match-first over a word's characters; later
// pieces carry the continuing-subword prefix. A word longer than
// max_input_chars_per_word, or one that cannot be covered, becomes the
// unknown token as a whole.
#include <string>

#include "flat_map.h"
#include "models.h"

namespace mevaro_tokenizer::detail {

namespace {

class WordPiece final : public Model {
 public:
  WordPiece(StringIdMap vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)), tokens_(vocab_), unk_(std::move(unk)), prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  // Tries the longest candidate at `start` and shortens it until the vocabulary has it. With
  // `walk` and `##ing`, "walking" fails at 7, 6 and 5 bytes, matches (0,4), then matches "##ing"
  // as (4,7). An empty word yields no token.
  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    std::size_t chars = 0;
    // Counts characters by skipping continuation bytes, so the limit does not depend on how many
    // bytes each takes.
    for (char c : word) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars > max_chars_) {
      out.push_back(unknown(word));
      return;
    }
    // Marks where this word's tokens begin, so a failure can remove them without touching earlier
    // words.
    const std::size_t first = out.size();
    std::string buf;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (start < end) {
        std::string_view piece = word.substr(start, end - start);
        if (start > 0) {
          buf.assign(prefix_);
          buf.append(piece);
          // `piece` now points into `buf`, so it is valid until the next candidate is assembled.
          piece = buf;
        }
        std::uint32_t id;
        if (vocab_.find(piece, id)) {
          out.push_back(Token{id, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
          found = true;
          break;
        }
        // Drop the last character of the candidate.
        do {
          // Stepping back over continuation bytes leaves `end` on a character boundary: in "aé" it
          // goes from 3 to 1, never trying half of the "é".
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        out.resize(first);
        out.push_back(unknown(word));
        return;
      }
      start = end;
    }
  }

  bool token_to_id(std::string_view token, std::uint32_t& id) const noexcept override {
    return vocab_.find(token, id);
  }
  std::string_view id_to_token(std::uint32_t id) const noexcept override { return tokens_.find(id); }
  std::size_t vocab_size() const noexcept override { return vocab_.size(); }

 private:
  // Looked up at the time of need, so a vocabulary without the unknown token loads and fails only
  // on a word that requires it.
  Token unknown(std::string_view word) const {
    std::uint32_t id;
    if (!vocab_.find(unk_, id)) throw EncodeError("WordPiece error: Missing " + unk_ + " token from the vocabulary");
    return Token{id, 0, static_cast<std::uint32_t>(word.size())};
  }

  // Must stay declared before `tokens_`, whose initializer reads it.
  StringIdMap vocab_;
  IdTokenTable tokens_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
};

}  // namespace

std::unique_ptr<Model> make_wordpiece(const Json& j, ModelTables& tables) {
  std::size_t max_chars = 100;
  if (auto it = j.find("max_input_chars_per_word"); it != j.end() && !it->is_null()) {
    // Negative and fractional numbers are refused. Zero is accepted and turns every word with a
    // character in it into the unknown token.
    if (!it->is_number_unsigned()) throw LoadError("field `max_input_chars_per_word` must be a non-negative integer");
    max_chars = it->get<std::size_t>();
  }
  return std::make_unique<WordPiece>(read_vocab(j, tables), get_string(j, "unk_token", "[UNK]"),
                                     get_string(j, "continuing_subword_prefix", "##"), max_chars);
}

}  // namespace mevaro_tokenizer::detail
