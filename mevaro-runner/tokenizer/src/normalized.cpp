/*
 * Keeps a text and its per-byte origin in step while pieces are cut, copied and joined, and cuts a
 * byte range into spans around delimiter matches. Every operation on the text changes `align` by
 * the same number of entries, and the entries hold absolute input offsets, so they stay correct
 * however often a piece is sliced or appended. Splitting touches no text: it lists alternating
 * gaps and matches, regroups them by the chosen behavior, then emits the non-empty ranges.
 */
#include "normalized.h"

#include <algorithm>

#include "errors.h"

namespace mevaro_tokenizer::detail {

// For "aé" with `begin` 10, the byte of "a" maps to [10, 11) and both bytes of "é" map to [11,
// 13). The end offset must fit in 32 bits.
NormalizedString NormalizedString::identity(std::string_view s, std::size_t begin) {
  NormalizedString n;
  n.text.assign(s);
  n.align.resize(s.size());
  // Every byte of a character maps to the whole character, so offsets always
  // land on character boundaries.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    // The length comes from the lead byte alone. A stray continuation byte counts as one
    // character, and a sequence cut off at the end is shortened to the bytes present.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len > s.size()) len = s.size() - i;
    Align a{static_cast<std::uint32_t>(begin + i), static_cast<std::uint32_t>(begin + i + len)};
    for (std::size_t k = 0; k < len; ++k) n.align[i + k] = a;
    i += len;
  }
  return n;
}

// Needs b <= e <= text.size(); equal bounds give an empty piece.
NormalizedString NormalizedString::slice(std::size_t b, std::size_t e) const {
  NormalizedString n;
  n.text.assign(text, b, e - b);
  n.align.assign(align.begin() + static_cast<std::ptrdiff_t>(b),
                 align.begin() + static_cast<std::ptrdiff_t>(e));
  return n;
}

void NormalizedString::append(std::string_view s, Align a) {
  text.append(s);
  align.insert(align.end(), s.size(), a);
}

// `other` must be a different object, since a vector cannot insert a range of its own elements.
void NormalizedString::append_from(const NormalizedString& other, std::size_t b, std::size_t e) {
  text.append(other.text, b, e - b);
  align.insert(align.end(), other.align.begin() + static_cast<std::ptrdiff_t>(b),
               other.align.begin() + static_cast<std::ptrdiff_t>(e));
}

void check_buffer_size(const NormalizedString& n) {
  // The end of a span is stored as well as its start, so the size itself must fit in 32 bits.
  if (n.text.size() >= 0xFFFFFFFFull) throw EncodeError("text too long after normalization (4 GiB or more)");
}

// Most elements a scratch vector keeps between calls.
constexpr std::size_t kKeptScratch = 1 << 14;

void split_by_matches(std::size_t base, std::size_t len, const Matches& matches,
                      SplitBehavior behavior, bool invert, std::vector<Span>& out) {
  struct Seg {
    std::size_t b, e;
    bool is_match;
  };
  thread_local std::vector<Seg> segs;  // scratch reused across calls
  segs.clear();
  if (len == 0) {
    // The empty segment is filtered out at the end, so an empty range yields no span.
    segs.push_back({0, 0, false});
  } else {
    std::size_t prev = 0;
    for (auto [s, e] : matches) {
      if (prev != s) segs.push_back({prev, s, false});
      segs.push_back({s, e, true});
      prev = e;
    }
    if (prev != len) segs.push_back({prev, len, false});
  }
  // After inversion the gaps play the delimiters, and the matches are the text to keep.
  if (invert)
    for (auto& s : segs) s.is_match = !s.is_match;

  // (range, remove) pairs after applying the behavior.
  struct Piece {
    std::size_t b, e;
    bool remove;
  };
  thread_local std::vector<Piece> pieces;
  pieces.clear();
  switch (behavior) {
    case SplitBehavior::Removed:
      for (auto& s : segs) pieces.push_back({s.b, s.e, s.is_match});
      break;
    case SplitBehavior::Isolated:
      for (auto& s : segs) pieces.push_back({s.b, s.e, false});
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool prev_match = false;
      for (auto& s : segs) {
        // Only the first of several adjacent matches joins the text before it: "a--b" with two
        // one-byte matches gives "a-", "-", "b".
        if (s.is_match && !prev_match && !pieces.empty()) pieces.back().e = s.e;
        else pieces.push_back({s.b, s.e, false});
        prev_match = s.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool prev_match = false;
      // Walking backwards makes the following piece the last one pushed, so a match can extend its
      // start. "a--b" gives "a", "-", "-b" once the order is restored.
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->is_match && !prev_match && !pieces.empty()) pieces.back().b = it->b;
        else pieces.push_back({it->b, it->e, false});
        prev_match = it->is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
    case SplitBehavior::Contiguous: {
      bool prev_match = false;
      for (auto& s : segs) {
        // Neighbours of the same kind fuse, so "a--b" gives "a", "--", "b".
        if (s.is_match == prev_match && !pieces.empty()) pieces.back().e = s.e;
        else pieces.push_back({s.b, s.e, false});
        prev_match = s.is_match;
      }
      break;
    }
  }
  // Offsets become absolute in the buffer here; token -1 marks text that later stages may still
  // split.
  for (auto& p : pieces)
    if (!p.remove && p.e > p.b)
      out.push_back(Span{static_cast<std::uint32_t>(base + p.b), static_cast<std::uint32_t>(base + p.e), -1});
  // The scratch of one long text is not kept for the rest of the thread's
  // life (a resident session's worker lives as long as the session).
  if (segs.capacity() > kKeptScratch) std::vector<Seg>().swap(segs);
  if (pieces.capacity() > kKeptScratch) std::vector<Piece>().swap(pieces);
}

}  // namespace mevaro_tokenizer::detail
