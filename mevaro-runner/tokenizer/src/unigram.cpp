// Unigram: the most probable segmentation of a word by Viterbi over the
// pieces of the vocabulary (found with a byte trie), as the reference does
// it: ties keep the shorter piece found first, a character no piece starts
// with costs the lowest score minus 10, and runs of unknown pieces fuse.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "added_vocabulary.h"
#include "flat_map.h"
#include "models.h"

namespace mevaro_tokenizer::detail {

namespace {

constexpr double kUnkPenalty = 10.0;

// An id is an index into both `pieces_` and `scores_`, which must have equal length. `ids_` goes
// from text to id, and `trie_` finds the pieces that start at a given byte.
class Unigram final : public Model {
 public:
  Unigram(std::vector<std::string> pieces, std::vector<double> scores, std::optional<std::uint32_t> unk_id,
          bool byte_fallback)
      : pieces_(std::move(pieces)), scores_(std::move(scores)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    double min_score = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      ids_.insert(pieces_[i], static_cast<std::uint32_t>(i));  // a repeated piece keeps its last id
      trie_.add(pieces_[i], static_cast<std::uint32_t>(i));
      if (scores_[i] < min_score) min_score = scores_[i];
    }
    // With a lowest score of -12.5 an unknown character scores -22.5. The factory rejects an empty
    // vocabulary, which would leave the minimum infinite.
    unk_score_ = min_score - kUnkPenalty;
  }

  // The forward pass fills `best[i]` with the highest-scoring path that ends at byte i, and the
  // way back follows `starts_at` from the end. With a = -1, b = -2 and ab = -2.5, the word "ab"
  // first gets -2.5 at byte 2; the path a, b reaches -3 and does not replace it.
  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    struct Node {
      double score = 0.0;
      // -1 means that no path reaches this byte yet. Node 0 keeps it too, but the walk back stops
      // before reading it.
      std::int64_t starts_at = -1;
      std::uint32_t id = 0;
    };
    const std::size_t size = word.size();
    std::vector<Node> best(size + 1);
    std::size_t start = 0;
    while (start < size) {
      const double till_here = best[start].score;
      const auto b0 = static_cast<unsigned char>(word[start]);
      std::size_t mblen = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      // Keeps a character cut short at the end of the word from indexing past `best`.
      mblen = std::min(mblen, size - start);
      bool has_single = false;
      trie_.prefixes(word, start, [&](std::size_t len, std::uint32_t index) {
        std::uint32_t id = index;
        // For a repeated piece the trie may report another copy than `ids_` keeps, so the id is
        // looked up again and the score belongs to the id that is emitted.
        ids_.find(pieces_[index], id);
        const double candidate = scores_[id] + till_here;
        Node& target = best[start + len];
        if (target.starts_at < 0 || candidate > target.score) {
          target = Node{candidate, static_cast<std::int64_t>(start), id};
        }
        if (len == mblen) has_single = true;
      });
      // Without a piece for exactly this character an unknown step is offered, so each character
      // boundary is reachable and the walk back finds a valid `starts_at`.
      if (!has_single) {
        Node& target = best[start + mblen];
        const double candidate = unk_score_ + till_here;
        if (target.starts_at < 0 || candidate > target.score) {
          // Raised only when the unknown step would win. If "ab" is a piece and "b" is not, byte 2
          // is normally held by the better-scoring "ab", and a missing `unk_id` does no harm.
          if (!unk_id_) throw EncodeError("Encountered an unknown token but `unk_id` is missing");
          target = Node{candidate, static_cast<std::int64_t>(start), *unk_id_};
        }
      }
      start += mblen;
    }
    // Walk back, fusing consecutive unknown pieces.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // reversed
    std::size_t end = size;
    std::size_t fused_end = 0;
    bool fusing = false;
    while (end > 0) {
      const Node& n = best[end];
      const auto s = static_cast<std::size_t>(n.starts_at);
      // In "axyb" with x and y unknown, the walk pushes (3,4), notes 3 as the end of the run, and
      // on reaching "a" pushes (1,3) and then (0,1).
      if (unk_id_ && n.id == *unk_id_) {
        if (!fusing) fused_end = end;
        fusing = true;
      } else {
        if (fusing) spans.emplace_back(end, fused_end);
        fusing = false;
        spans.emplace_back(s, end);
      }
      end = s;
    }
    // A run that reaches the start of the word has no known piece before it to close it.
    if (fusing) spans.emplace_back(0, fused_end);
    // The spans were collected from the end, so they are emitted in reverse to restore text order.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) emit(word, it->first, it->second, out);
  }

  bool token_to_id(std::string_view token, std::uint32_t& id) const noexcept override { return ids_.find(token, id); }
  std::string_view id_to_token(std::uint32_t id) const noexcept override {
    return id < pieces_.size() ? std::string_view(pieces_[id]) : std::string_view();
  }
  std::size_t vocab_size() const noexcept override { return pieces_.size(); }

 private:
  // Chooses ids for one span by its text: the piece itself, else one token per byte if the
  // fallback is on, else the unknown token. Fused runs have no single id from the path, which is
  // why the text is looked up again.
  void emit(std::string_view word, std::size_t b, std::size_t e, std::vector<Token>& out) const {
    const std::string_view piece = word.substr(b, e - b);
    const auto ub = static_cast<std::uint32_t>(b), ue = static_cast<std::uint32_t>(e);
    std::uint32_t id;
    if (ids_.find(piece, id)) {
      out.push_back(Token{id, ub, ue});
      return;
    }
    if (byte_fallback_) {
      const std::size_t first = out.size();
      bool all = true;
      for (unsigned char c : piece) {
        static const char* hex = "0123456789ABCDEF";
        // The byte 0xC3 becomes the piece `<0xC3>`.
        const char code[6] = {'<', '0', 'x', hex[c >> 4], hex[c & 15], '>'};
        std::uint32_t bid;
        if (!ids_.find(std::string_view(code, 6), bid)) {
          all = false;
          break;
        }
        // Every byte token spans the whole piece, as in the reference.
        out.push_back(Token{bid, ub, ue});
      }
      if (all) return;
      // One missing byte piece undoes the byte tokens of this span, so it is never half spelled
      // out; tokens of earlier spans stay.
      out.resize(first);
    }
    if (!unk_id_) throw EncodeError("Encountered an unknown token but `unk_id` is missing");
    out.push_back(Token{*unk_id_, ub, ue});
  }

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  StringIdMap ids_;
  TokenTrie trie_;
  double unk_score_ = 0.0;
};

}  // namespace

// The position of an entry in the `vocab` array is its id, so the order of the array matters and
// `unk_id` must lie below its length.
std::unique_ptr<Model> make_unigram(const Json& j, ModelTables&) {
  const Json& vocab = get_array(j, "vocab");
  std::vector<std::string> pieces;
  std::vector<double> scores;
  pieces.reserve(vocab.size());
  scores.reserve(vocab.size());
  for (const auto& e : vocab) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      throw LoadError("a Unigram vocabulary entry must be [piece, score]");
    pieces.push_back(e[0].get<std::string>());
    scores.push_back(e[1].get<double>());
  }
  if (pieces.empty()) throw LoadError("The vocabulary is empty but at least <unk> is needed");
  if (pieces.size() > 0xFFFFFFFFull) throw LoadError("the Unigram vocabulary is too large");
  std::optional<std::uint32_t> unk_id;
  if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    const std::uint32_t id = to_id(*it, "unk_id");
    if (id >= pieces.size()) throw LoadError("Unk token id is not within vocabulary");
    unk_id = id;
  }
  return std::make_unique<Unigram>(std::move(pieces), std::move(scores), unk_id, get_bool(j, "byte_fallback", false));
}

}  // namespace mevaro_tokenizer::detail
