/*
 * Builds text normalizers from their JSON description and runs them over a NormalizedString in
 * place. Most of them write a fresh text with alignment beside the old one and move it over the
 * input at the end, so that each output byte still names the input range it came from. The Unicode
 * forms and the precompiled map first produce a stream of characters with change counts, then
 * replay it against the original characters to assign those ranges. A sequence passes the output
 * of one normalizer to the next, so order matters. Normalizing alters no member, and malformed
 * descriptions fail while building.
 */
#include "normalizers.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utf8proc.h>
#include <vector>

#include "pattern.h"
#include "unicode.h"

namespace mevaro_tokenizer::detail {

namespace {

// The library allocates the result with malloc, so it is released with free after being copied. A
// negative return is an error code, not a length.
std::string utf8proc_form(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    std::free(out);
    // Running out of memory is reported as such and not blamed on the text.
    if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    throw EncodeError("Unicode normalization failed");
  }
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

// One of NFC/NFD/NFKC/NFKD, aligned the way the reference aligns it: every
// character is decomposed (the first piece replaces it, later pieces count
// as insertions), non-starters are stably reordered by combining class, and
// each composition makes the composed character swallow one more original
// character. The resulting (char, change) stream is applied to the
// original characters in order. Text is processed in runs that start at an
// ASCII character, since nothing composes with or reorders across one, and a
// run the form leaves unchanged is copied as it is.
class UnicodeForm final : public Normalizer {
 public:
  // `decompose_opts_` serves the character-by-character path, which decomposes even for the
  // composed forms; `map_opts_` produces the finished form for the quick comparison in `run`.
  UnicodeForm(bool compose, bool compat)
      : compose_(compose),
        decompose_opts_(UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0)),
        map_opts_(UTF8PROC_STABLE | (compose ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE) |
                  (compat ? UTF8PROC_COMPAT : 0)) {}

  void normalize(NormalizedString& n) const override {
    const std::string& t = n.text;
    bool ascii = true;
    for (char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    // ASCII text is the same in all four forms.
    if (ascii) return;
    NormalizedString out;
    out.text.reserve(t.size());
    out.align.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
      // In "ae" + U+0301 + "b", the "a" is copied alone, "e" with its two-byte accent forms a run,
      // and "b" is copied alone. The base letter has to be in the run because the accent may
      // compose with it.
      std::size_t j = i + 1;
      while (j < t.size() && static_cast<unsigned char>(t[j]) >= 0x80) ++j;
      if (j == i + 1 && static_cast<unsigned char>(t[i]) < 0x80) {
        out.append_from(n, i, j);
      } else {
        run(n, i, j, out);
      }
      i = j;
    }
    // `t` refers to the text of `n`, so the result may replace it only after the loop.
    n = std::move(out);
  }

 private:
  struct Piece {
    char32_t c;
    // 0 consumes one original character, a positive value consumes none, and -k consumes one plus
    // k more.
    int change;
    int ccc;
  };

  static int ccc(char32_t c) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
  }

  static bool compose_pair(char32_t a, char32_t b, char32_t& r) {
    utf8proc_int32_t buf[2] = {static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b)};
    // The buffer is composed in place and the new length returned, so 1 means the two characters
    // merged. UTF8PROC_STABLE keeps characters excluded from composition from being formed.
    auto len = utf8proc_normalize_utf32(
        buf, 2, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (len != 1) return false;
    r = static_cast<char32_t>(buf[0]);
    return true;
  }

  void run(const NormalizedString& n, std::size_t b, std::size_t e, NormalizedString& out) const {
    std::string_view s(n.text.data() + b, e - b);
    // The fast path keeps the existing alignment byte for byte. It also validates the run: invalid
    // UTF-8 raises EncodeError here, before the decoding below.
    if (utf8proc_form(s, map_opts_) == s) {
      out.append_from(n, b, e);
      return;
    }
    std::vector<std::size_t> char_pos;
    std::vector<Piece> seq;
    utf8proc_int32_t dec[64];
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t len = 1;
      char32_t c = decode_utf8(s, i, len);
      char_pos.push_back(i);
      int last = 0;
      auto k = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), dec, 64,
                                       static_cast<utf8proc_option_t>(decompose_opts_), &last);
      // The call returns the length it needs, or a negative error. In both odd cases the character
      // stands for itself.
      if (k <= 0 || k > 64) {
        seq.push_back({c, 0, ccc(c)});
      } else {
        for (utf8proc_ssize_t x = 0; x < k; ++x) {
          auto d = static_cast<char32_t>(dec[x]);
          // "é" becomes "e" with 0 and U+0301 with 1: two outputs for one original.
          seq.push_back({d, x > 0 ? 1 : 0, ccc(d)});
        }
      }
      i += len;
    }
    // Canonical ordering of each run of non-starters.
    for (std::size_t a = 0; a < seq.size();) {
      if (seq[a].ccc == 0) {
        ++a;
        continue;
      }
      std::size_t z = a;
      while (z < seq.size() && seq[z].ccc != 0) ++z;
      // Marks of equal class must keep their order, since swapping them would change the text. The
      // change counts travel with their characters.
      std::stable_sort(seq.begin() + static_cast<std::ptrdiff_t>(a),
                       seq.begin() + static_cast<std::ptrdiff_t>(z),
                       [](const Piece& x, const Piece& y) { return x.ccc < y.ccc; });
      a = z;
    }
    if (compose_) seq = compose(seq);

    // Apply the stream to the original characters in order.
    std::size_t oi = 0;
    const std::size_t m = char_pos.size();
    std::string enc;
    for (const Piece& p : seq) {
      Align a;
      if (p.change > 0) {
        // An insertion takes the alignment of the byte just before the next unread original, which
        // is the end of the character consumed last.
        std::size_t pos = oi < m ? char_pos[oi] : s.size();
        a = (b + pos >= 1) ? n.align[b + pos - 1] : Align{0, 0};
      } else {
        // A run has at least one character, so m - 1 is valid; past the end, the last character's
        // alignment is reused.
        a = n.align[b + char_pos[oi < m ? oi : m - 1]];
        if (oi < m) ++oi;
        // For "e" + U+0301 composed to "é" with change -1, "é" takes the range of "e" and the
        // accent is skipped.
        if (p.change < 0) oi = std::min(m, oi + static_cast<std::size_t>(-p.change));
      }
      enc.clear();
      append_utf8(enc, p.c);
      out.append(enc, a);
    }
  }

  // Canonical composition, tracking how many originals each output swallows.
  static std::vector<Piece> compose(const std::vector<Piece>& seq) {
    std::vector<Piece> out, buffer;
    out.reserve(seq.size());
    bool have = false;
    Piece composee{};
    int last_ccc = -1;  // -1: no blocked non-starter yet
    for (const Piece& ch : seq) {
      if (!have) {
        // A mark before the first starter has nothing to combine with and passes through.
        if (ch.ccc != 0) {
          out.push_back(ch);
          continue;
        }
        composee = ch;
        have = true;
        continue;
      }
      char32_t r;
      if (last_ccc < 0) {
        if (compose_pair(composee.c, ch.c, r)) {
          // One output now stands for two inputs, hence the -1. A decomposed "é" (0 and 1) returns
          // to 0, while separately typed "e" and accent (0 and 0) give -1.
          composee = Piece{r, composee.change + ch.change - 1, 0};
          continue;
        }
        if (ch.ccc == 0) {
          out.push_back(composee);
          composee = ch;
          continue;
        }
        // A mark that does not combine waits behind the starter, because a later mark of higher
        // class may still combine.
        buffer.push_back(ch);
        last_ccc = ch.ccc;
      } else {
        // A waiting mark of the same or higher class blocks this one, so composition is not tried.
        // A starter (class 0) ends up here too and closes the group.
        if (last_ccc >= ch.ccc) {
          if (ch.ccc == 0) {
            out.push_back(composee);
            out.insert(out.end(), buffer.begin(), buffer.end());
            buffer.clear();
            composee = ch;
            last_ccc = -1;
            continue;
          }
          buffer.push_back(ch);
          last_ccc = ch.ccc;
          continue;
        }
        // The higher class lets this mark reach past the waiting ones: "a" + U+0316 + U+0301
        // becomes "á" + U+0316.
        if (compose_pair(composee.c, ch.c, r)) {
          composee = Piece{r, composee.change + ch.change - 1, 0};
          continue;
        }
        buffer.push_back(ch);
        last_ccc = ch.ccc;
      }
    }
    // The starter goes out before its waiting marks, as in the flush above.
    if (have) out.push_back(composee);
    out.insert(out.end(), buffer.begin(), buffer.end());
    return out;
  }

  bool compose_;
  int decompose_opts_;
  int map_opts_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(NormalizedString& n) const override {
    NormalizedString out;
    out.text.reserve(n.text.size());
    out.align.reserve(n.text.size());
    std::string buf;
    std::size_t i = 0;
    const std::string& t = n.text;
    while (i < t.size()) {
      auto b = static_cast<unsigned char>(t[i]);
      if (b < 0x80) {
        // ASCII capitals lie 32 below their small letters, so this branch needs no decoding.
        out.text.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
        out.align.push_back(n.align[i]);
        ++i;
        continue;
      }
      std::size_t len = 1;
      char32_t c = decode_utf8(t, i, len);
      buf.clear();
      if (c == 0x130) {
        // The one unconditional multi-character lowercase mapping.
        append_utf8(buf, U'i');
        append_utf8(buf, 0x307);
      } else {
        // Characters are mapped one at a time without context, so a word-final capital sigma gets
        // the ordinary small form.
        append_utf8(buf, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
      }
      // An unchanged character keeps its alignment per byte; a changed one gets the whole range of
      // the old character on all new bytes, whose number may differ.
      if (buf.size() == len && buf == std::string_view(t.data() + i, len)) {
        out.append_from(n, i, i + len);
      } else {
        out.append(buf, n.original(i, i + len));
      }
      i += len;
    }
    n = std::move(out);
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(NormalizedString& n) const override {
    const std::string& t = n.text;
    std::size_t b = 0, e = t.size();
    if (left_) {
      while (b < e) {
        std::size_t len = 1;
        if (!is_whitespace(decode_utf8(t, b, len))) break;
        b += len;
      }
    }
    if (right_) {
      while (e > b) {
        // The search runs on the text from `b` onwards and its result is relative to `b`, so it
        // cannot step back into the part stripped on the left.
        const std::size_t s = b + prev_char_start(std::string_view(t).substr(b), e - b);
        std::size_t len = 1;
        if (!is_whitespace(decode_utf8(t, s, len))) break;
        e = s;
      }
    }
    // Text made up of whitespace leaves b == e when either side is stripped, and the slice is
    // empty. Untouched text is not copied.
    if (b != 0 || e != t.size()) n = n.slice(b, e);
  }

 private:
  bool left_, right_;
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  void normalize(NormalizedString& n) const override {
    // Matches are found once on the old text, so inserted content is not searched again.
    auto matches = pattern_.find_all(n.text);
    if (matches.empty()) return;
    NormalizedString out;
    std::size_t prev = 0;
    for (auto [s, e] : matches) {
      // An empty match inserts nothing. Skipping it also protects `e - 1` below, which would wrap
      // for a match at 0.
      if (s == e) continue;
      out.append_from(n, prev, s);
      // The replacement takes the alignment of the match's last byte.
      out.append(content_, n.align[e - 1]);
      prev = e;
    }
    // The text after the last match has to be copied separately. With an empty `content_` the
    // whole effect is to delete the matches.
    out.append_from(n, prev, n.text.size());
    n = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : prepend_(std::move(p)) {}
  void normalize(NormalizedString& n) const override {
    // An empty text stays empty: there is no first byte whose alignment the prefix could take.
    if (n.empty() || prepend_.empty()) return;
    NormalizedString out;
    out.append(prepend_, n.align[0]);
    out.append_from(n, 0, n.text.size());
    n = std::move(out);
  }

 private:
  std::string prepend_;
};

class ByteLevelNorm final : public Normalizer {
 public:
  void normalize(NormalizedString& n) const override {
    NormalizedString out;
    out.text.reserve(n.text.size() * 2);
    out.align.reserve(n.text.size() * 2);
    // The loop goes by bytes, not characters. "é" yields two replacements, and both keep the range
    // of the whole "é".
    for (std::size_t i = 0; i < n.text.size(); ++i)
      out.append(byte_char(static_cast<std::uint8_t>(n.text[i])), n.align[i]);
    n = std::move(out);
  }
};

class SequenceNorm final : public Normalizer {
 public:
  explicit SequenceNorm(std::vector<std::unique_ptr<Normalizer>> v) : v_(std::move(v)) {}
  void normalize(NormalizedString& n) const override {
    // Runs in the order of the description, each step seeing the text left by the one before.
    for (const auto& x : v_) x->normalize(n);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> v_;
};

// Rewrites each character by `fn`, which returns the replacement character,
// 0 to keep it as it is, or ~0 to drop it. A kept or replaced character keeps
// its own alignment; a dropped one leaves nothing behind.
template <class Fn>
void map_chars(NormalizedString& n, Fn&& fn) {
  NormalizedString out;
  out.text.reserve(n.text.size());
  out.align.reserve(n.text.size());
  std::string enc;
  std::size_t i = 0;
  const std::string& t = n.text;
  while (i < t.size()) {
    std::size_t len = 1;
    const char32_t c = decode_utf8(t, i, len);
    const char32_t r = fn(c);
    // Since 0 means keep, a callback cannot turn a character into U+0000.
    if (r == 0) {
      out.append_from(n, i, i + len);
    } else if (r != ~char32_t{0}) {
      enc.clear();
      append_utf8(enc, r);
      out.append(enc, n.original(i, i + len));
    }
    i += len;
  }
  n = std::move(out);
}

// The same value `map_chars` tests for. It lies far outside the Unicode range, so it cannot
// collide with a real replacement.
constexpr char32_t kDrop = ~char32_t{0};

bool is_category(char32_t c, std::initializer_list<utf8proc_category_t> cats) {
  const auto k = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  for (auto x : cats)
    if (k == x) return true;
  return false;
}

// The CJK ideograph blocks BERT pads with spaces.
bool is_chinese_char(char32_t c) {
  // Bounds are inclusive. U+4E2D is padded, while kana such as U+3042 and Hangul syllables fall
  // outside all ranges.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class StripAccents final : public Normalizer {
 public:
  void normalize(NormalizedString& n) const override {
    map_chars(n, [](char32_t c) -> char32_t {
      // Only separate marks are removed. A precomposed "é" is a letter and survives unless an
      // earlier step, such as NFD, has split it.
      return is_category(c, {UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_MC, UTF8PROC_CATEGORY_ME}) ? kDrop : 0;
    });
  }
};

class Nmt final : public Normalizer {
 public:
  void normalize(NormalizedString& n) const override {
    // Replacement is one for one, so CR LF becomes two spaces, and U+0000 is kept.
    map_chars(n, [](char32_t c) -> char32_t {
      if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
          c == 0x9F)
        return kDrop;
      if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
          c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD)
        return c == ' ' ? 0 : U' ';
      return 0;
    });
  }
};

// Applies up to four steps in fixed order: cleaning, padding ideographs, removing accents,
// lowercasing. The flags switch them independently.
class BertNorm final : public Normalizer {
 public:
  BertNorm(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {}

  void normalize(NormalizedString& n) const override {
    if (clean_text_) {
      map_chars(n, [](char32_t c) -> char32_t {
        if (c == 0 || c == 0xFFFD) return kDrop;
        // Must come before the category test: tab, newline and carriage return are control
        // characters and would be dropped there. U+000B gets no such exception and is dropped.
        if (c == '\t' || c == '\n' || c == '\r') return U' ';
        // Control, format and private-use characters go; the reference
        // keeps unassigned ones (noncharacters included).
        if (is_category(c, {UTF8PROC_CATEGORY_CC, UTF8PROC_CATEGORY_CF, UTF8PROC_CATEGORY_CO,
                            UTF8PROC_CATEGORY_CS}))
          return kDrop;
        if (c != ' ' && is_whitespace(c)) return U' ';
        return 0;
      });
    }
    if (chinese_) pad_chinese(n);
    if (strip_accents_) {
      // Decomposition comes first so that "é" becomes "e" and a mark that can be dropped. Nothing
      // recomposes the text afterwards, so Hangul syllables, for example, remain split into jamo.
      nfd_.normalize(n);
      map_chars(n, [](char32_t c) -> char32_t { return is_category(c, {UTF8PROC_CATEGORY_MN}) ? kDrop : 0; });
    }
    if (lowercase_) lower_.normalize(n);
  }

 private:
  static void pad_chinese(NormalizedString& n) {
    NormalizedString out;
    out.text.reserve(n.text.size());
    out.align.reserve(n.text.size());
    std::size_t i = 0;
    while (i < n.text.size()) {
      std::size_t len = 1;
      const char32_t c = decode_utf8(n.text, i, len);
      if (is_chinese_char(c)) {
        // Both added spaces carry the range of the ideograph, so offsets still point at real
        // input. Two adjacent ideographs end up with two spaces between them.
        const Align a = n.original(i, i + len);
        out.append(" ", a);
        out.append_from(n, i, i + len);
        out.append(" ", a);
      } else {
        out.append_from(n, i, i + len);
      }
      i += len;
    }
    n = std::move(out);
  }

  bool clean_text_, chinese_, strip_accents_, lowercase_;
  UnicodeForm nfd_{false, false};
  Lowercase lower_;
};

// Precompiled: SentencePiece's character map, a darts-clone double array
// over UTF-8 keys with a pool of NUL-terminated replacements. As the
// reference does it: each extended grapheme cluster shorter than 6 bytes is
// looked up whole, else (or when that finds nothing) each of its
// characters; a lookup takes the first (shortest) key that prefixes the
// chunk, so the whole chunk is replaced even when the key is shorter.
class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(const std::string& blob) {
    if (blob.size() < 4) throw LoadError("precompiled_charsmap is too short");
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i])); };
    // The blob starts with the byte size of the trie in little-endian order, followed by the trie
    // units and then the pool. A size of 8 means two units at bytes 4 to 11 and a pool from byte
    // 12. Assembling the bytes by hand makes this independent of the host's byte order.
    const std::uint32_t trie_size = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
    // The subtraction cannot wrap, as at least 4 bytes are present. Passing this test keeps the
    // unit reads and the `substr` below within the blob.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4) throw LoadError("precompiled_charsmap is malformed");
    units_.resize(trie_size / 4);
    for (std::size_t k = 0; k < units_.size(); ++k) {
      const std::size_t o = 4 + 4 * k;
      units_[k] = b(o) | (b(o + 1) << 8) | (b(o + 2) << 16) | (b(o + 3) << 24);
    }
    pool_ = blob.substr(4 + trie_size);
  }

  void normalize(NormalizedString& n) const override {
    const std::string& t = n.text;
    // (char, change) as the reference's transform takes them.
    std::vector<std::pair<char32_t, int>> changes;
    changes.reserve(t.size());
    bool modified = false;
    std::size_t g = 0;
    while (g < t.size()) {
      const std::size_t ge = grapheme_end(t, g);
      const std::string_view grapheme(t.data() + g, ge - g);
      std::string_view norm;
      // A cluster found whole is replaced as one, so a base letter with its mark can have its own
      // entry. Otherwise the characters are looked up one by one.
      if (grapheme.size() < 6 && lookup(grapheme, norm)) {
        modified = true;
        replace(changes, grapheme, norm);
      } else {
        std::size_t i = 0;
        while (i < grapheme.size()) {
          std::size_t len = 1;
          const char32_t c = decode_utf8(grapheme, i, len);
          const std::string_view part = grapheme.substr(i, len);
          if (lookup(part, norm)) {
            modified = true;
            replace(changes, part, norm);
          } else {
            changes.emplace_back(c, 0);
          }
          i += len;
        }
      }
      g = ge;
    }
    // Without a hit the stream would only reproduce the text, so `n` keeps its finer alignment and
    // is not rebuilt.
    if (modified) apply(n, changes);
  }

 private:
  static std::size_t grapheme_end(const std::string& t, std::size_t i) {
    std::size_t len = 1;
    char32_t prev = decode_utf8(t, i, len);
    std::size_t j = i + len;
    // The state must persist across the pairs of one cluster, since some rules look further back
    // than one character: regional indicators, for example, join in twos. It starts afresh for the
    // next cluster.
    utf8proc_int32_t state = 0;
    while (j < t.size()) {
      const char32_t c = decode_utf8(t, j, len);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(c),
                                           &state))
        break;
      prev = c;
      j += len;
    }
    return j;
  }

  bool lookup(std::string_view chunk, std::string_view& out) const {
    // darts-clone unit fields.
    const auto offset = [](std::uint32_t u) -> std::size_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    // Bit 31 is kept in the comparison so that a unit holding a value cannot pass for a text byte.
    const auto label = [](std::uint32_t u) -> std::uint32_t { return u & ((1u << 31) | 0xFF); };
    const auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1) == 1; };
    if (units_.empty()) return false;
    std::size_t pos = offset(units_[0]);
    for (unsigned char c : chunk) {
      // Label 0 is the slot where a node keeps its value, so a NUL in the text must not follow it.
      if (c == 0) return false;
      pos ^= c;
      // Positions are computed from units in the file, so each is checked before it is used as an
      // index.
      if (pos >= units_.size()) return false;
      const std::uint32_t u = units_[pos];
      if (label(u) != c) return false;
      pos ^= offset(u);
      if (pos >= units_.size()) return false;
      // Returning at the first node with a value is what makes the shortest key win.
      if (has_leaf(u)) {
        // The value is an offset into the pool. The replacement runs to the next NUL, or to the
        // end of the pool if there is none, and `out` is a view that lives as long as this object.
        const std::size_t v = units_[pos] & ((1u << 31) - 1);
        if (v >= pool_.size()) return false;
        const std::size_t end = pool_.find('\0', v);
        out = std::string_view(pool_).substr(v, (end == std::string::npos ? pool_.size() : end) - v);
        return true;
      }
    }
    return false;
  }

  static void replace(std::vector<std::pair<char32_t, int>>& changes, std::string_view old_part,
                      std::string_view new_part) {
    const auto count = [](std::string_view s) {
      int k = 0;
      // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx.
      for (char c : s) k += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      return k;
    };
    const int diff = count(new_part) - count(old_part);
    const std::size_t first = changes.size();
    std::size_t i = 0;
    while (i < new_part.size()) {
      std::size_t len = 1;
      changes.emplace_back(decode_utf8(new_part, i, len), 0);
      i += len;
    }
    if (diff > 0) {
      // The surplus characters at the end become insertions: one character replaced by three gives
      // changes 0, 1, 1.
      for (std::size_t k = changes.size(); k > first && k + diff > changes.size(); --k) changes[k - 1].second = 1;
    } else if (diff < 0 && !changes.empty()) {
      // The last character takes over the lost ones: three replaced by one gives -2. With an empty
      // replacement the count goes to the character before the match, if there is one.
      changes.back().second += diff;
    }
  }

  // The reference's transform over whole characters: a change of 0 takes the
  // next original character's alignment, -k also drops the k after it, +1 is
  // an insertion aligned with the character before; originals left over at
  // the end are dropped.
  static void apply(NormalizedString& n, const std::vector<std::pair<char32_t, int>>& changes) {
    // One range per original character, because the changes count characters and not bytes.
    std::vector<Align> chars;
    std::size_t i = 0;
    while (i < n.text.size()) {
      std::size_t len = 1;
      decode_utf8(n.text, i, len);
      chars.push_back(n.original(i, i + len));
      i += len;
    }
    NormalizedString out;
    std::string enc;
    std::size_t at = 0;
    for (const auto& [c, change] : changes) {
      Align a{0, 0};
      if (change > 0) {
        // If U+FB01 followed by "x" became "fi" and "x", the changes would be 0, 1, 0: "f" and "i"
        // both take the first range, and "x" the second.
        if (at > 0) a = chars[std::min(at, chars.size()) - 1];
      } else {
        if (at < chars.size()) a = chars[at];
        else if (!chars.empty()) a = Align{chars.back().end, chars.back().end};
        at += 1 + static_cast<std::size_t>(-change);
      }
      enc.clear();
      append_utf8(enc, c);
      out.append(enc, a);
    }
    n = std::move(out);
  }

  std::vector<std::uint32_t> units_;
  std::string pool_;
};

std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding ends the input, and whatever follows is ignored. Other characters outside the
    // alphabet, line breaks included, are errors.
    if (c == '=') break;
    const auto v = chars.find(c);
    if (v == std::string::npos) throw LoadError("precompiled_charsmap is not base64");
    // Old bits may shift out at the top, since they have already been written. For "TWE=", "T" and
    // "W" give 12 bits and the byte "M"; "E" adds 6 to the 4 left over and gives "a"; the last 2
    // bits are discarded.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const Json& j, int depth) {
  // Each enclosing Sequence adds one to `depth`, so the limit bounds the recursion on nested
  // descriptions.
  if (depth > 32) throw LoadError("normalizer nesting too deep");
  std::string type = component_type(j, "normalizer");
  if (type == "NFC") return std::make_unique<UnicodeForm>(true, false);
  if (type == "NFD") return std::make_unique<UnicodeForm>(false, false);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(true, true);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(false, true);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip")
    return std::make_unique<Strip>(get_bool(j, "strip_left", true), get_bool(j, "strip_right", true));
  if (type == "Replace") {
    auto it = j.find("pattern");
    if (it == j.end()) throw LoadError("Replace normalizer has no `pattern`");
    // A missing `content` means the empty text, so matches are deleted.
    return std::make_unique<Replace>(Pattern::from_json(*it), get_string(j, "content", ""));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(get_string(j, "prepend", ""));
  if (type == "ByteLevel") return std::make_unique<ByteLevelNorm>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Precompiled") {
    std::string map;
    if (!get_opt_string(j, "precompiled_charsmap", map)) throw LoadError("Precompiled has no `precompiled_charsmap`");
    return std::make_unique<Precompiled>(base64_decode(map));
  }
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "BertNormalizer") {
    // Read first because it is also the default for `strip_accents`: when that field is absent or
    // null, accents are stripped exactly when lowercasing is on.
    const bool lowercase = get_bool(j, "lowercase", true);
    return std::make_unique<BertNorm>(get_bool(j, "clean_text", true), get_bool(j, "handle_chinese_chars", true),
                                      get_bool(j, "strip_accents", lowercase), lowercase);
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> v;
    // File order is kept, as it is the order of execution. An empty list gives a normalizer that
    // changes nothing.
    for (const auto& x : get_array(j, "normalizers")) v.push_back(make_normalizer(x, depth + 1));
    return std::make_unique<SequenceNorm>(std::move(v));
  }
  // An unknown type stops loading; skipping it would silently produce different tokens.
  throw LoadError("unsupported normalizer type `" + type + "`");
}

}  // namespace mevaro_tokenizer::detail
