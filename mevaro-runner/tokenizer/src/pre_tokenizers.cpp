/*
 * Builds pre-tokenizers from JSON and runs them over a `Pieces`, which holds a text buffer with an
 * alignment entry per byte and a list of spans into it. Splitters replace the span list and leave
 * the buffer alone, while the byte-level and metaspace steps write a new buffer and rebase the
 * spans onto it. Spans with `token >= 0` keep their text in every step. Steps of a sequence share
 * one `Pieces`, so each sees the text and spans left by the one before.
 */
#include "pre_tokenizers.h"

#include <vector>

#include "pattern.h"
#include "unicode.h"

namespace mevaro_tokenizer::detail {

namespace {

// Replaces every span without a token by the spans `fn(span, out)` appends;
// the text stays where it is.
template <class Fn>
void split_spans(Pieces& p, Fn&& fn) {
  std::vector<Span> out;
  out.reserve(p.spans.size() * 2);
  for (const Span& s : p.spans) {
    // A span that already has a token is final and must not be cut again.
    if (s.token >= 0) out.push_back(s);
    else fn(s, out);
  }
  p.spans.swap(out);
}

// Matches made of single characters satisfying `pred`.
template <class Pred>
Matches char_matches(std::string_view t, Pred&& pred) {
  // Neighbouring matches stay separate here; whether they end up joined is left to the split
  // behavior.
  Matches m;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t len = 1;
    char32_t c = decode_utf8(t, i, len);
    if (pred(c)) m.emplace_back(i, i + len);
    i += len;
  }
  return m;
}

class SplitPre final : public PreTokenizer {
 public:
  SplitPre(Pattern p, SplitBehavior b, bool invert)
      : pattern_(std::move(p)), behavior_(b), invert_(invert) {}
  void pre_tokenize(Pieces& p) const override {
    split_spans(p, [&](const Span& s, std::vector<Span>& out) {
      // Matches are relative to the span's own view, so `s.b` is passed along to place the results
      // in the whole buffer.
      split_by_matches(s.b, s.e - s.b, pattern_.find_all(p.view(s)), behavior_, invert_, out);
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class CharSplit final : public PreTokenizer {
 public:
  CharSplit(bool (*pred)(char32_t), SplitBehavior b) : pred_(pred), behavior_(b) {}
  void pre_tokenize(Pieces& p) const override {
    split_spans(p, [&](const Span& s, std::vector<Span>& out) {
      split_by_matches(s.b, s.e - s.b, char_matches(p.view(s), pred_), behavior_, false, out);
    });
  }

 private:
  bool (*pred_)(char32_t);
  SplitBehavior behavior_;
};

// The `\s+(?!\S)` branch gives back the last space of a run before a word, so that space can join
// the word: "a  b" splits into "a", " " and " b".
const char* const kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPre final : public PreTokenizer {
 public:
  ByteLevelPre(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) regex_ = std::make_unique<Regex>(kGpt2Pattern);
  }

  // Every span is rewritten into a new buffer: a space is put before a
  // span not starting with one (when asked), the span is split by the
  // GPT-2 pattern (when asked), and each byte becomes its printable char.
  void pre_tokenize(Pieces& p) const override {
    Pieces out;
    out.buf.text.reserve(p.buf.text.size() * 2);
    out.buf.align.reserve(p.buf.text.size() * 2);
    out.spans.reserve(p.spans.size() * 2);
    NormalizedString prefixed;
    std::vector<Span> parts;
    for (const Span& s : p.spans) {
      if (s.token >= 0) {
        // Token text is copied without prefix or byte mapping, but its span needs new offsets
        // because the text before it may have grown.
        auto b = static_cast<std::uint32_t>(out.buf.text.size());
        out.buf.append_from(p.buf, s.b, s.e);
        out.spans.push_back(Span{b, static_cast<std::uint32_t>(out.buf.text.size()), s.token});
        continue;
      }
      const NormalizedString* src = &p.buf;
      std::size_t b = s.b, e = s.e;
      // Reads the span's first byte, so spans without a token must not be empty.
      if (add_prefix_space_ && p.buf.text[s.b] != ' ') {
        prefixed.text.clear();
        prefixed.align.clear();
        // The added space borrows the alignment of the span's first byte, so it maps to existing
        // source text.
        prefixed.append(" ", p.buf.align[s.b]);
        prefixed.append_from(p.buf, s.b, s.e);
        src = &prefixed;
        // From here on the range refers to `prefixed`, no longer to the input buffer.
        b = 0;
        e = prefixed.text.size();
      }
      parts.clear();
      if (regex_) {
        std::string_view text = std::string_view(src->text).substr(b, e - b);
        split_by_matches(b, e - b, regex_->find_all(text), SplitBehavior::Isolated, false, parts);
      } else {
        parts.push_back(Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e), -1});
      }
      // `parts` index into `src`, which may be `prefixed`, so they are written out before the next
      // span reuses that buffer.
      for (const Span& part : parts) {
        auto ob = static_cast<std::uint32_t>(out.buf.text.size());
        // One input byte may become a character of several bytes; they all share that byte's
        // alignment.
        for (std::size_t i = part.b; i < part.e; ++i)
          out.buf.append(byte_char(static_cast<std::uint8_t>(src->text[i])), src->align[i]);
        // Spans hold 32-bit offsets, so the size is checked before it is narrowed.
        check_buffer_size(out.buf);
        out.spans.push_back(Span{ob, static_cast<std::uint32_t>(out.buf.text.size()), -1});
      }
    }
    // Replaced only after the loop, because `src` may point into the old buffer until then.
    p = std::move(out);
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Regex> regex_;
};

// Metaspace: spaces become the replacement character, which is also put
// before a span (always, or only before the text's first span) unless the
// span begins with it; the spans are then split before each replacement.
class MetaspacePre final : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };
  MetaspacePre(std::string replacement, Prepend prepend, bool split)
      : rep_(std::move(replacement)), prepend_(prepend), split_(split) {}

  void pre_tokenize(Pieces& p) const override {
    Pieces out;
    out.buf.text.reserve(p.buf.text.size() + p.spans.size() * rep_.size());
    out.buf.align.reserve(p.buf.text.size() + p.spans.size() * rep_.size());
    Matches matches;
    for (const Span& s : p.spans) {
      const auto b = static_cast<std::uint32_t>(out.buf.text.size());
      if (s.token >= 0) {
        out.buf.append_from(p.buf, s.b, s.e);
        out.spans.push_back(Span{b, static_cast<std::uint32_t>(out.buf.text.size()), s.token});
        continue;
      }
      const std::string_view text = p.view(s);
      // A leading space counts as the replacement since it is about to become one; otherwise " a"
      // would get two.
      const bool starts_with_rep = text.starts_with(rep_) || text.front() == ' ';
      // `First` goes by the source position, not the span index: a span qualifies when its first
      // byte aligns to source offset 0.
      if (!starts_with_rep && (prepend_ == Prepend::Always ||
                               (prepend_ == Prepend::First && p.buf.align[s.b].start == 0)))
        out.buf.append(rep_, p.buf.align[s.b]);
      // Going byte by byte is fine for UTF-8, as the space byte never occurs inside a multi-byte
      // character.
      for (std::size_t i = s.b; i < s.e; ++i) {
        if (p.buf.text[i] == ' ') out.buf.append(rep_, p.buf.align[i]);
        else out.buf.append_from(p.buf, i, i + 1);
      }
      check_buffer_size(out.buf);
      const auto e = static_cast<std::uint32_t>(out.buf.text.size());
      if (!split_) {
        out.spans.push_back(Span{b, e, -1});
        continue;
      }
      matches.clear();
      const std::string_view piece = std::string_view(out.buf.text).substr(b, e - b);
      for (std::size_t at = piece.find(rep_); at != std::string_view::npos; at = piece.find(rep_, at + rep_.size()))
        matches.emplace_back(at, at + rep_.size());
      split_by_matches(b, e - b, matches, SplitBehavior::MergedWithNext, false, out.spans);
    }
    p = std::move(out);
  }

 private:
  std::string rep_;
  Prepend prepend_;
  bool split_;
};

class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> v) : v_(std::move(v)) {}
  void pre_tokenize(Pieces& p) const override {
    // Order matters: a step that rewrites the buffer changes what the following patterns match
    // against.
    for (const auto& x : v_) x->pre_tokenize(p);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> v_;
};

// Reads a split behavior name ("Removed", "Isolated", ...).
SplitBehavior parse_behavior(const Json& j, const char* key, SplitBehavior dflt) {
  std::string b;
  if (!get_opt_string(j, key, b)) return dflt;
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  throw LoadError("unknown split behavior `" + b + "`");
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j, int depth) {
  // Bounds the recursion through nested `Sequence` entries; depth 32 is still accepted.
  if (depth > 32) throw LoadError("pre-tokenizer nesting too deep");
  std::string type = component_type(j, "pre-tokenizer");
  if (type == "Split") {
    auto it = j.find("pattern");
    if (it == j.end()) throw LoadError("Split pre-tokenizer has no `pattern`");
    auto behavior = parse_behavior(j, "behavior", SplitBehavior::Isolated);
    // A missing key is an error here, unlike for `Punctuation`, where the default applies.
    if (j.find("behavior") == j.end()) throw LoadError("Split pre-tokenizer has no `behavior`");
    return std::make_unique<SplitPre>(Pattern::from_json(*it), behavior, get_bool(j, "invert", false));
  }
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPre>(get_bool(j, "add_prefix_space", true),
                                          get_bool(j, "use_regex", true));
  // The pattern describes what to keep, so `invert` makes the gaps the removed part: "Hi, you"
  // gives "Hi", "," and "you".
  if (type == "Whitespace")
    return std::make_unique<SplitPre>(Pattern::regex(R"(\w+|[^\w\s]+)"), SplitBehavior::Removed, true);
  if (type == "WhitespaceSplit")
    return std::make_unique<CharSplit>(is_whitespace, SplitBehavior::Removed);
  if (type == "Digits")
    return std::make_unique<CharSplit>(is_numeric, get_bool(j, "individual_digits", false)
                                                       ? SplitBehavior::Isolated
                                                       : SplitBehavior::Contiguous);
  if (type == "Punctuation")
    return std::make_unique<CharSplit>(is_punctuation,
                                       parse_behavior(j, "behavior", SplitBehavior::Isolated));
  if (type == "Metaspace") {
    const std::string rep = get_string(j, "replacement", "\u2581");
    std::size_t len = 0;
    if (rep.empty() || (decode_utf8(rep, 0, len), len != rep.size()))
      throw LoadError("Metaspace needs a `replacement` of one character");
    auto prepend = MetaspacePre::Prepend::Always;
    std::string scheme;
    // `prepend_scheme` takes precedence; `add_prefix_space` is consulted only when no scheme is
    // read.
    if (get_opt_string(j, "prepend_scheme", scheme)) {
      if (scheme == "always") prepend = MetaspacePre::Prepend::Always;
      else if (scheme == "first") prepend = MetaspacePre::Prepend::First;
      else if (scheme == "never") prepend = MetaspacePre::Prepend::Never;
      else throw LoadError("unknown prepend_scheme `" + scheme + "`");
    } else if (!get_bool(j, "add_prefix_space", true)) {
      prepend = MetaspacePre::Prepend::Never;
    }
    return std::make_unique<MetaspacePre>(rep, prepend, get_bool(j, "split", true));
  }
  if (type == "CharDelimiterSplit") {
    const std::string d = get_string(j, "delimiter", "");
    std::size_t len = 0;
    if (d.empty() || (decode_utf8(d, 0, len), len != d.size()))
      throw LoadError("CharDelimiterSplit needs a `delimiter` of one character");
    // Passing the delimiter as `String` makes it a literal, so characters such as "." or "|" have
    // no regex meaning.
    return std::make_unique<SplitPre>(Pattern::from_json(Json{{"String", d}}), SplitBehavior::Removed, false);
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> v;
    // Whitespace is dropped first, then punctuation is cut out of the remaining spans.
    v.push_back(std::make_unique<CharSplit>(is_whitespace, SplitBehavior::Removed));
    v.push_back(std::make_unique<CharSplit>(is_punctuation, SplitBehavior::Isolated));
    return std::make_unique<SequencePre>(std::move(v));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> v;
    for (const auto& x : get_array(j, "pretokenizers")) v.push_back(make_pre_tokenizer(x, depth + 1));
    return std::make_unique<SequencePre>(std::move(v));
  }
  throw LoadError("unsupported pre-tokenizer type `" + type + "`");
}

}  // namespace mevaro_tokenizer::detail

