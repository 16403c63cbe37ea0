/*
 * Provides the model that maps a whole word to one id, along with the model selection and
 * vocabulary reading that other models share. `make_model` settles the type and hands over to the
 * matching factory. The factories for WordLevel and WordPiece then call `read_vocab`, which
 * prefers a vocabulary already held in the tables to the one in the JSON.
 */
#include <string>

#include "flat_map.h"
#include "models.h"

namespace mevaro_tokenizer::detail {

namespace {

class WordLevel final : public Model {
 public:
  WordLevel(StringIdMap vocab, std::string unk)
      : vocab_(std::move(vocab)), tokens_(vocab_), unk_(std::move(unk)) {}

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    std::uint32_t id;
    // The second lookup runs only if the first fails, and `id` comes from whichever succeeds. The
    // token covers the whole word in both cases.
    if (!vocab_.find(word, id) && !vocab_.find(unk_, id))
      throw EncodeError("WordLevel error: Missing " + unk_ + " token from the vocabulary");
    out.push_back(Token{id, 0, static_cast<std::uint32_t>(word.size())});
  }
  bool token_to_id(std::string_view token, std::uint32_t& id) const noexcept override {
    return vocab_.find(token, id);
  }
  std::string_view id_to_token(std::uint32_t id) const noexcept override { return tokens_.find(id); }
  std::size_t vocab_size() const noexcept override { return vocab_.size(); }

 private:
  // Must stay declared before `tokens_`, which is built from this member after the parameter has
  // been moved away.
  StringIdMap vocab_;
  IdTokenTable tokens_;
  std::string unk_;
};

}  // namespace

std::unique_ptr<Model> make_wordlevel(const Json& j, ModelTables& tables) {
  return std::make_unique<WordLevel>(read_vocab(j, tables), get_string(j, "unk_token", "<unk>"));
}

std::unique_ptr<Model> make_model(const Json& j, ModelTables& tables) {
  if (!j.is_object()) throw LoadError("model must be an object");
  std::string type;
  auto it = j.find("type");
  if (it != j.end()) {
    if (!it->is_string()) throw LoadError("model field `type` must be a string");
    type = it->get<std::string>();
  } else if (j.contains("merges")) {
    type = "BPE";  // Older files leave the type out.
  } else {
    throw LoadError("model has no field `type`");
  }
  if (type == "BPE") return make_bpe(j, tables);
  if (type == "WordLevel") return make_wordlevel(j, tables);
  if (type == "WordPiece") return make_wordpiece(j, tables);
  if (type == "Unigram") return make_unigram(j, tables);
  throw LoadError("unsupported model type `" + type + "`");
}

StringIdMap read_vocab(const Json& j, ModelTables& tables) {
  StringIdMap m;
  if (tables.has_vocab) {
    // The key bytes are summed first so that the map can reserve room for entries and text in one
    // go.
    std::size_t bytes = 0;
    for (const auto& [k, id] : tables.vocab) bytes += k.size();
    m.reserve(tables.vocab.size(), bytes);
    for (const auto& [k, id] : tables.vocab) m.insert(k, id);
    // `has_vocab` stays set, so a second call with the same tables would return an empty map; read
    // the vocabulary once per load.
    tables.vocab = {};
    return m;
  }
  auto it = j.find("vocab");
  if (it == j.end() || !it->is_object()) throw LoadError("model field `vocab` must be an object");
  for (auto e = it->begin(); e != it->end(); ++e)
    m.insert(e.key(), to_id(e.value(), "vocabulary id of `" + e.key() + "`"));
  return m;
}

}  // namespace mevaro_tokenizer::detail
