/*
 * Cuts input text into spans that are either one added token or plain text for the model. Building
 * fixes each token's id and flags, then files its content in one of two byte tries: one matched
 * against the original text, one against normalized text. Extraction runs the first trie over the
 * input, normalizes the plain stretches between its matches, and runs the second trie over each
 * result. Trie entries hold indexes into the shared token table, so building has to come before
 * extraction.
 */
#include "added_vocabulary.h"

#include <algorithm>
#include <unordered_map>

#include "unicode.h"

namespace mevaro_tokenizer::detail {

void TokenTrie::add(const std::string& key, std::uint32_t token_index) {
  if (key.empty()) return;
  std::uint32_t node = 0;
  for (char ch : key) {
    auto b = static_cast<unsigned char>(ch);
    auto k = PairMap::key(node, b);
    if (const auto* c = children_.find(k)) {
      node = c->id;
    } else {
      // A node's number is its index in terminal_, so the size is read before the push. Node 0 is
      // the root, present from construction.
      auto child = static_cast<std::uint32_t>(terminal_.size());
      terminal_.push_back(-1);
      children_.insert(k, PairMap::Value{0, child});
      node = child;
    }
  }
  // A repeated content keeps its first token.
  if (terminal_[node] < 0) terminal_[node] = token_index;
  first_byte_[static_cast<unsigned char>(key[0])] = true;
}

std::size_t TokenTrie::longest(std::string_view text, std::size_t pos,
                               std::uint32_t& token_index) const noexcept {
  // Reads text[pos] unchecked, so pos must be below text.size(). The table turns away most
  // positions without a hash lookup when few bytes start a key.
  if (!first_byte_[static_cast<unsigned char>(text[pos])]) return 0;
  std::uint32_t node = 0;
  std::size_t best = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const auto* c = children_.find(PairMap::key(node, static_cast<unsigned char>(text[i])));
    if (c == nullptr) break;
    node = c->id;
    // A match does not end the walk, since a longer key may follow. With keys "ab" and "abcd", the
    // text "abcx" walks three bytes and returns 2.
    if (terminal_[node] >= 0) {
      best = i + 1 - pos;
      token_index = static_cast<std::uint32_t>(terminal_[node]);
    }
  }
  return best;
}

void AddedVocabulary::build(std::vector<AddedToken> tokens, const Model& model,
                            const Normalizer* normalizer) {
  auto same = [](const AddedToken& a, const AddedToken& b) {
    return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip &&
           a.rstrip == b.rstrip && a.normalized == b.normalized && a.special == b.special;
  };
  // These pointers refer to the by-value parameter, which stays unmodified until the function
  // returns; tokens_ receives copies.
  std::vector<const AddedToken*> specials, others;
  StringIdMap special_set;
  for (const auto& t : tokens) {
    std::uint32_t unused;
    if (t.special && !t.content.empty() && !special_set.find(t.content, unused)) {
      special_set.insert(t.content, 0);
      specials.push_back(&t);
    }
  }
  std::unordered_map<std::uint32_t, const AddedToken*> by_id;
  bool any = false;
  std::uint32_t max_id = 0;
  const auto vocab_size = static_cast<std::uint64_t>(model.vocab_size());
  for (const auto& t : tokens) {
    if (t.content.empty()) continue;
    bool dup = false;
    for (const auto& [id, p] : by_id)
      if (same(*p, t)) {
        dup = true;
        break;
      }
    if (dup) continue;
    std::uint32_t id;
    // Looking in by_content_ first lets a repeated content with other flags keep the id it already
    // has.
    if (!by_content_.find(t.content, id) && !model.token_to_id(t.content, id)) {
      // With a vocabulary of 100, a first unknown content gets 100 and the next 101. If the only
      // earlier token reused model id 5, the next unknown still gets 100, because max_id is below
      // the vocabulary size.
      std::uint64_t next = !any ? vocab_size
                           : (max_id >= vocab_size || vocab_size == 0) ? std::uint64_t{max_id} + 1
                                                                        : vocab_size;
      if (next > 0xFFFFFFFFull) throw LoadError("added token `" + t.content + "` gets an id beyond 32 bits");
      id = static_cast<std::uint32_t>(next);
    }
    by_content_.insert(t.content, id);
    // A later token with the same id replaces the earlier one here, so its flags are the ones
    // copied into tokens_.
    by_id[id] = &t;
    max_id = any ? std::max(max_id, id) : id;
    any = true;
    std::uint32_t unused;
    if (!special_set.find(t.content, unused)) others.push_back(&t);
  }
  // Specials get the lower indexes and enter the tries first, so a special wins when two contents
  // normalize to the same key.
  specials.insert(specials.end(), others.begin(), others.end());
  for (const AddedToken* t : specials) {
    std::uint32_t id = 0;
    if (!by_content_.find(t->content, id)) continue;
    AddedToken entry = *by_id[id];
    entry.id = id;
    auto index = static_cast<std::uint32_t>(tokens_.size());
    tokens_.push_back(entry);
    if (!t->normalized || normalizer == nullptr) {
      (t->normalized ? normalized_ : raw_).add(t->content, index);
    } else {
      NormalizedString n = NormalizedString::identity(t->content, 0);
      normalizer->normalize(n);
      normalized_.add(n.text, index);
    }
  }
}

// Looks up the content as written, not its normalized form, and also finds added tokens whose id
// came from the model.
bool AddedVocabulary::token_to_id(std::string_view content, std::uint32_t& id) const noexcept {
  return by_content_.find(content, id);
}

namespace {

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len;
  return is_word_char(decode_utf8(s, prev_char_start(s, s.size()), len));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len;
  return is_word_char(decode_utf8(s, 0, len));
}

}  // namespace

void AddedVocabulary::split_with(const TokenTrie& trie, std::string_view text, std::size_t b,
                                 std::size_t e, std::vector<Span>& out) const {
  // An empty piece adds no span.
  if (b == e) return;
  // Offsets below are relative to the piece; spans get absolute ones.
  const std::string_view t = text.substr(b, e - b);
  auto span = [&](std::size_t x, std::size_t y, std::int64_t token) {
    out.push_back(Span{static_cast<std::uint32_t>(b + x), static_cast<std::uint32_t>(b + y), token});
  };
  std::size_t start_offset = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::uint32_t ti = 0;
    std::size_t len = trie.longest(t, pos, ti);
    if (len == 0) {
      ++pos;
      continue;
    }
    std::size_t start = pos, stop = pos + len;
    // The search resumes after the match even if the word check below rejects it. A rejected match
    // leaves start_offset alone, so its bytes stay in the surrounding plain span.
    pos = stop;
    const AddedToken& tok = tokens_[ti];
    if (tok.single_word) {
      // Only this piece is examined, so its edges count as word boundaries. A single_word "cat" is
      // refused in "cats" but accepted in "cat s".
      bool start_space = start == 0 || !ends_with_word(t.substr(0, start));
      bool stop_space = stop == t.size() || !starts_with_word(t.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if (tok.lstrip) {
      std::size_t s = start;
      while (s > 0) {
        const std::size_t c = prev_char_start(t, s);
        std::size_t cl;
        if (!is_whitespace(decode_utf8(t, c, cl))) break;
        s = c;
      }
      start = s;
    }
    if (tok.rstrip) {
      while (stop < t.size()) {
        std::size_t cl;
        if (!is_whitespace(decode_utf8(t, stop, cl))) break;
        stop += cl;
      }
      // Moves the search past the swallowed whitespace, so no later match can start inside it.
      pos = std::max(pos, stop);
    }
    // Whitespace an earlier token swallowed is not taken again.
    start = std::max(start, start_offset);
    // For "a <m> b" and a token "<m>" stripping both sides, the match [2, 5) widens to [1, 6),
    // giving plain [0, 1), the token, and plain [6, 7).
    if (start_offset < start) span(start_offset, start, -1);
    span(start, stop, static_cast<std::int64_t>(tok.id));
    start_offset = stop;
  }
  if (start_offset < t.size()) span(start_offset, t.size(), -1);
}

Pieces AddedVocabulary::extract_and_normalize(std::string_view text,
                                              const Normalizer* normalizer) const {
  Pieces out;
  NormalizedString whole = NormalizedString::identity(text, 0);
  std::vector<Span> first;
  if (raw_.empty()) {
    // Empty text still gets one empty span here, so a normalizer is run on it too.
    first.push_back(Span{0, static_cast<std::uint32_t>(text.size()), -1});
  } else {
    split_with(raw_, whole.text, 0, whole.text.size(), first);
  }
  if (normalizer == nullptr && first.size() == 1 && first[0].token < 0) {
    // Common case: nothing to copy.
    out.buf = std::move(whole);
    if (normalized_.empty()) out.spans.push_back(first[0]);
    else split_with(normalized_, out.buf.text, 0, out.buf.text.size(), out.spans);
    return out;
  }
  out.buf.text.reserve(text.size());
  out.buf.align.reserve(text.size());
  NormalizedString piece;
  for (const Span& s : first) {
    const std::size_t b = out.buf.text.size();
    // Token text is copied unnormalized, but its span is rebased onto the output buffer: if the 5
    // bytes before it normalize to 3, a token at 5 starts at 3.
    if (s.token >= 0) {
      out.buf.append_from(whole, s.b, s.e);
      out.spans.push_back(Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(out.buf.text.size()), s.token});
      continue;
    }
    if (normalizer != nullptr) {
      piece = whole.slice(s.b, s.e);
      normalizer->normalize(piece);
      out.buf.append_from(piece, 0, piece.text.size());
      check_buffer_size(out.buf);
    } else {
      out.buf.append_from(whole, s.b, s.e);
    }
    const std::size_t e = out.buf.text.size();
    // A piece the normalizer emptied leaves no span.
    if (e == b) continue;
    if (normalized_.empty()) out.spans.push_back(Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e), -1});
    else split_with(normalized_, out.buf.text, b, e, out.spans);
  }
  return out;
}

}  // namespace mevaro_tokenizer::detail
