/*
 * Turns the parser's stream of events into two results: a JSON document, and flat vectors for the
 * object at model.vocab and the array at model.merges. A mode says which of the two receives the
 * current event; `key` notices the two special members, and the next start event acts on that
 * notice. In document mode a stack of pointers to the open containers, plus the slot of the
 * current member, tells where a value lands. The first failure records a message and stops the
 * parse by returning false, and `parse_file` turns that into a LoadError.
 */
#include "json_load.h"

namespace mevaro_tokenizer::detail {

namespace {

// The size is tested before an entry is added, so exactly 16777216 entries are accepted and the
// next one fails.
constexpr std::size_t kMaxMerges = 1u << 24;
constexpr std::size_t kMaxVocab = 1u << 24;

// A SAX handler that builds the document like nlohmann's own DOM parser,
// except under model.vocab and model.merges.
class Handler final : public nlohmann::json_sax<Json> {
 public:
  explicit Handler(ModelTables& t) : t_(t) {}

  Json root;
  std::string error;

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override {
    // The parser reports negative numbers here. They become ~0, which lies above the 32-bit limit,
    // so `vocab_id` rejects them with its usual message.
    if (mode_ == Mode::Vocab) return vocab_id(v >= 0 ? static_cast<std::uint64_t>(v) : ~0ull);
    return value(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (mode_ == Mode::Vocab) return vocab_id(v);
    return value(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A float is refused even when its value is whole: 3.0 is not an id.
    if (mode_ == Mode::Vocab) return vocab_id(~0ull);
    return value(Json(v));
  }
  bool string(string_t& v) override {
    if (mode_ == Mode::Merges) return merge_string(v);
    if (mode_ == Mode::MergePair) {
      // Strings after the second are counted but not stored, so that `end_array` can see the wrong
      // length.
      if (pair_size_ < 2) pair_[pair_size_] = std::move(v);
      ++pair_size_;
      return true;
    }
    return value(Json(std::move(v)));
  }
  bool binary(binary_t&) override { return fail("tokenizer JSON is malformed"); }

  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (mode_ != Mode::Dom) return bad_table_entry();
    if (pending_ == Pending::Vocab) {
      pending_ = Pending::None;
      // The empty object is placed but not pushed on `stack_`, which is why `end_object` leaves
      // the stack alone in Vocab mode.
      place(Json::object());
      t_.has_vocab = true;
      // If the key occurs twice in the file, the later table replaces the earlier one, as it would
      // in the document.
      t_.vocab.clear();
      mode_ = Mode::Vocab;
      return true;
    }
    pending_ = Pending::None;
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    if (mode_ == Mode::Vocab) {
      key_ = std::move(k);
      return true;
    }
    // One open container means this key belongs to the root object. Together with the size of 2
    // tested below, it limits the special handling to direct members of `model`; a `vocab` nested
    // deeper is ordinary JSON.
    if (stack_.size() == 1) top_key_ = k;
    pending_ = Pending::None;
    if (stack_.size() == 2 && top_key_ == "model") {
      if (k == "vocab") pending_ = Pending::Vocab;
      if (k == "merges") pending_ = Pending::Merges;
    }
    // This creates the member as null if it is new; `place` then overwrites it, so a repeated key
    // ends with its last value.
    element_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    --depth_;
    // Objects inside the vocabulary are rejected on opening, so this brace closes the vocabulary
    // itself.
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Dom;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (mode_ == Mode::Merges) {
      mode_ = Mode::MergePair;
      pair_size_ = 0;
      return true;
    }
    if (mode_ != Mode::Dom) return bad_table_entry();
    if (pending_ == Pending::Merges) {
      pending_ = Pending::None;
      place(Json::array());
      t_.has_merges = true;
      t_.merges.clear();
      mode_ = Mode::Merges;
      return true;
    }
    pending_ = Pending::None;
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    --depth_;
    if (mode_ == Mode::MergePair) {
      mode_ = Mode::Merges;
      if (pair_size_ != 2) return bad_table_entry();
      return add_merge(std::move(pair_[0]), std::move(pair_[1]));
    }
    if (mode_ == Mode::Merges) {
      mode_ = Mode::Dom;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  // A message already recorded by the handler is more specific and is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = std::string("tokenizer JSON is malformed: ") + ex.what();
    return false;
  }

 private:
  enum class Mode { Dom, Vocab, Merges, MergePair };
  enum class Pending { None, Vocab, Merges };

  bool fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return false;
  }

  bool deeper() {
    // Tables count towards the depth too, so both end handlers decrement before looking at the
    // mode.
    if (++depth_ > kMaxJsonDepth)
      return fail("tokenizer JSON nesting is deeper than " + std::to_string(kMaxJsonDepth));
    return true;
  }

  // `key_` still holds the offending token here, because `vocab_id` moves it out only on success.
  // Merges are numbered from 1.
  bool bad_table_entry() {
    if (mode_ == Mode::Vocab)
      return fail("vocabulary id of `" + key_ + "` must be an integer id between 0 and 4294967295");
    return fail("merge " + std::to_string(t_.merges.size() + 1) + " is neither \"a b\" nor [\"a\", \"b\"]");
  }

  bool vocab_id(std::uint64_t v) {
    if (v > 0xFFFFFFFFull) return bad_table_entry();
    if (t_.vocab.size() >= kMaxVocab)
      return fail("model vocabulary has more than " + std::to_string(kMaxVocab) + " entries");
    t_.vocab.emplace_back(std::move(key_), static_cast<std::uint32_t>(v));
    return true;
  }

  bool merge_string(const std::string& s) {
    // Exactly one space is required: "a b" splits at 1 into "a" and "b", while "ab" and "a b c"
    // fail.
    auto sp = s.find(' ');
    if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos)
      return fail("merge " + std::to_string(t_.merges.size() + 1) +
                  " is not two tokens separated by a space");
    return add_merge(s.substr(0, sp), s.substr(sp + 1));
  }

  bool add_merge(std::string a, std::string b) {
    if (t_.merges.size() >= kMaxMerges)
      return fail("model has more than " + std::to_string(kMaxMerges) + " merges");
    t_.merges.emplace_back(std::move(a), std::move(b));
    return true;
  }

  // Stores `v` where the next value goes and returns its address.
  Json* place(Json v) {
    // Three destinations: the root, the end of an open array, or the member slot chosen by the
    // last `key`.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      return &stack_.back()->back();
    }
    *element_ = std::move(v);
    return element_;
  }

  bool value(Json v) {
    // Values of the right type were handled before this call, so inside a table whatever arrives
    // here is an error.
    if (mode_ == Mode::Vocab || mode_ == Mode::Merges || mode_ == Mode::MergePair)
      return bad_table_entry();
    pending_ = Pending::None;
    place(std::move(v));
    return true;
  }

  ModelTables& t_;
  // The addresses stay valid because a container gains no further element while its child is open,
  // and object members do not move when others are added.
  std::vector<Json*> stack_;
  Json* element_ = nullptr;
  Mode mode_ = Mode::Dom;
  Pending pending_ = Pending::None;
  std::string top_key_;
  std::string key_;
  std::string pair_[2];
  int pair_size_ = 0;
  int depth_ = 0;
};

}  // namespace

ParsedFile parse_file(std::string_view text) {
  ParsedFile out;
  Handler h(out.tables);
  // The two flags require the whole input to be consumed and refuse comments, so trailing text
  // after the document is an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &h, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || !h.error.empty())
    throw LoadError(h.error.empty() ? std::string("tokenizer JSON is malformed") : h.error);
  out.root = std::move(h.root);
  return out;
}

}  // namespace mevaro_tokenizer::detail
