// A piece of text under normalization that remembers, per byte, the byte
// range of the original input it came from (absolute offsets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mevaro_tokenizer::detail {

struct Align {
  std::uint32_t start;
  std::uint32_t end;
};

struct NormalizedString {
  std::string text;
  std::vector<Align> align;  // one per byte of text

  // The identity piece for original bytes [begin, begin + s.size()).
  static NormalizedString identity(std::string_view s, std::size_t begin);

  // The bytes [b, e) with their alignment.
  NormalizedString slice(std::size_t b, std::size_t e) const;

  bool empty() const noexcept { return text.empty(); }

  // Appends `s`, every byte of it aligned to `a`.
  void append(std::string_view s, Align a);
  // Appends bytes [b, e) of `other` with their own alignment.
  void append_from(const NormalizedString& other, std::size_t b, std::size_t e);

  // The original range covered by bytes [b, e); b < e.
  Align original(std::size_t b, std::size_t e) const noexcept {
    return Align{align[b].start, align[e - 1].end};
  }
};

// One unit of pre-tokenization: bytes [b, e) of a Pieces buffer, either
// text still to split or an added token already recognized (token >= 0),
// which no later stage splits.
struct Span {
  std::uint32_t b;
  std::uint32_t e;
  std::int64_t token = -1;
};

// The text of a sequence of spans in one buffer, so that splitting only
// makes new spans and never copies text.
struct Pieces {
  NormalizedString buf;
  std::vector<Span> spans;

  std::string_view view(const Span& s) const noexcept {
    return std::string_view(buf.text).substr(s.b, s.e - s.b);
  }
};

// Buffers are addressed with 32-bit offsets; throws EncodeError when `n`
// outgrew them.
void check_buffer_size(const NormalizedString& n);

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// How the delimiters found by a pattern are kept when splitting.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Splits the bytes [base, base + len) by `matches` (sorted, non-overlapping
// delimiter ranges relative to base) following `behavior`, appending the
// non-empty pieces as spans.
void split_by_matches(std::size_t base, std::size_t len, const Matches& matches,
                      SplitBehavior behavior, bool invert, std::vector<Span>& out);

}  // namespace mevaro_tokenizer::detail
