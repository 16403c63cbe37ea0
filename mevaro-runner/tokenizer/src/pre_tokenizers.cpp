#include "pre_tokenizers.h"

#include <functional>
#include <vector>

#include "pattern.h"
#include "unicode.h"

namespace mevaro_tokenizer::detail {

namespace {

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// Applies `fn` (piece → pieces) to every split that has no token yet.
template <class Fn>
void for_each_piece(Splits& splits, Fn&& fn) {
  Splits out;
  out.reserve(splits.size());
  std::vector<NormalizedString> pieces;
  for (auto& s : splits) {
    if (s.token >= 0) {
      out.push_back(std::move(s));
      continue;
    }
    pieces.clear();
    fn(s.n, pieces);
    for (auto& p : pieces)
      if (!p.empty()) out.push_back(Split{std::move(p), -1});
  }
  splits.swap(out);
}

// Matches made of single characters satisfying `pred`.
template <class Pred>
Matches char_matches(const std::string& t, Pred&& pred) {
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
  void pre_tokenize(Splits& splits) const override {
    for_each_piece(splits, [&](const NormalizedString& n, std::vector<NormalizedString>& out) {
      split_by_matches(n, pattern_.find_all(n.text), behavior_, invert_, out);
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class CharSplit final : public PreTokenizer {
 public:
  CharSplit(std::function<bool(char32_t)> pred, SplitBehavior b) : pred_(std::move(pred)), behavior_(b) {}
  void pre_tokenize(Splits& splits) const override {
    for_each_piece(splits, [&](const NormalizedString& n, std::vector<NormalizedString>& out) {
      split_by_matches(n, char_matches(n.text, pred_), behavior_, false, out);
    });
  }

 private:
  std::function<bool(char32_t)> pred_;
  SplitBehavior behavior_;
};

const char* const kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPre final : public PreTokenizer {
 public:
  ByteLevelPre(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) regex_ = std::make_unique<Regex>(kGpt2Pattern);
  }
  void pre_tokenize(Splits& splits) const override {
    for_each_piece(splits, [&](const NormalizedString& in, std::vector<NormalizedString>& out) {
      NormalizedString n;
      const NormalizedString* src = &in;
      if (add_prefix_space_ && in.text[0] != ' ') {
        n.append(" ", in.align[0]);
        n.append_from(in, 0, in.text.size());
        src = &n;
      }
      std::vector<NormalizedString> parts;
      if (regex_) {
        split_by_matches(*src, regex_->find_all(src->text), SplitBehavior::Isolated, false, parts);
      } else {
        parts.push_back(*src);
      }
      for (auto& p : parts) {
        NormalizedString b;
        b.text.reserve(p.text.size() * 2);
        b.align.reserve(p.text.size() * 2);
        for (std::size_t i = 0; i < p.text.size(); ++i)
          b.append(byte_char(static_cast<std::uint8_t>(p.text[i])), p.align[i]);
        out.push_back(std::move(b));
      }
    });
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Regex> regex_;
};

class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> v) : v_(std::move(v)) {}
  void pre_tokenize(Splits& splits) const override {
    for (const auto& p : v_) p->pre_tokenize(splits);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> v_;
};

}  // namespace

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

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j, int depth) {
  if (depth > 32) throw LoadError("pre-tokenizer nesting too deep");
  std::string type = component_type(j, "pre-tokenizer");
  if (type == "Split") {
    auto it = j.find("pattern");
    if (it == j.end()) throw LoadError("Split pre-tokenizer has no `pattern`");
    auto behavior = parse_behavior(j, "behavior", SplitBehavior::Isolated);
    if (j.find("behavior") == j.end()) throw LoadError("Split pre-tokenizer has no `behavior`");
    return std::make_unique<SplitPre>(Pattern::from_json(*it), behavior, get_bool(j, "invert", false));
  }
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPre>(get_bool(j, "add_prefix_space", true),
                                          get_bool(j, "use_regex", true));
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
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> v;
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

