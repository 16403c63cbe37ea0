/*
 * Turns a tokenizer JSON into a pipeline and runs text through it. Added tokens and normalization
 * come first, the pre-tokenizer then splits the spans that have no token yet, and the model turns
 * each remaining span into ids. When offsets are wanted, byte ranges in the normalized buffer are
 * mapped back to the original text, converted to character positions and trimmed. The inner
 * functions report failure by throwing, and the public loading and encoding calls turn that into
 * an error Result. Encoding only reads the loaded state.
 */
#include "mevaro_tokenizer/tokenizer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "added_vocabulary.h"
#include "errors.h"
#include "json_load.h"
#include "json_util.h"
#include "models.h"
#include "normalizers.h"
#include "post_processors.h"
#include "pre_tokenizers.h"
#include "unicode.h"

namespace mevaro_tokenizer {

using namespace detail;

// The loaded pipeline. `normalizer` and `pre_tokenizer` stay null when the JSON omits them or sets
// them to null, so their users must allow for that; `model` is set by every load that succeeds.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::vector<OffsetTrim> trims;
  AddedVocabulary added;

  // Encodes `text`; fills char_ends only when `offsets` is set.
  void encode(std::string_view text, Encoding& out, bool offsets) const;
};

namespace {

// Accepts an absent or null field. Used for `truncation` and `padding`, whose shape is checked
// although their contents have no effect on encoding here.
void check_null_or_object(const Json& root, const char* key) {
  auto it = root.find(key);
  if (it != root.end() && !it->is_null() && !it->is_object())
    throw LoadError(std::string("field `") + key + "` must be an object or null");
}

std::vector<AddedToken> read_added_tokens(const Json& root) {
  std::vector<AddedToken> out;
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return out;
  if (!it->is_array()) throw LoadError("field `added_tokens` must be an array");
  for (const auto& t : *it) {
    if (!t.is_object()) throw LoadError("an added token must be an object");
    AddedToken a;
    auto id = t.find("id");
    if (id == t.end()) throw LoadError("an added token has no `id`");
    // The id is read before the content so that the error for a bad content can name the token.
    a.id = to_id(*id, "added token id");
    auto content = t.find("content");
    if (content == t.end() || !content->is_string())
      throw LoadError("added token " + std::to_string(a.id) + " has no string `content`");
    a.content = content->get<std::string>();
    a.special = get_bool(t, "special", false);
    a.single_word = get_bool(t, "single_word", false);
    a.lstrip = get_bool(t, "lstrip", false);
    a.rstrip = get_bool(t, "rstrip", false);
    // The default is the opposite of `special`: a special token without this field is matched as
    // not normalized, an ordinary one as normalized.
    a.normalized = get_bool(t, "normalized", !a.special);
    out.push_back(std::move(a));
  }
  return out;
}

// Builds the stages in dependency order: the added vocabulary comes last because it is built
// against the finished model and the normalizer, which may be null.
std::unique_ptr<Tokenizer::Impl> load(std::string_view text) {
  ParsedFile parsed = parse_file(text);
  const Json& root = parsed.root;
  if (!root.is_object()) throw LoadError("tokenizer JSON must be an object");
  auto impl = std::make_unique<Tokenizer::Impl>();
  check_null_or_object(root, "truncation");
  check_null_or_object(root, "padding");
  if (auto it = root.find("normalizer"); it != root.end() && !it->is_null())
    impl->normalizer = make_normalizer(*it);
  if (auto it = root.find("pre_tokenizer"); it != root.end() && !it->is_null())
    impl->pre_tokenizer = make_pre_tokenizer(*it);
  auto model = root.find("model");
  if (model == root.end() || model->is_null()) throw LoadError("tokenizer JSON has no `model`");
  // The tables are passed as mutable because reading the vocabulary empties them.
  impl->model = make_model(*model, parsed.tables);
  if (auto it = root.find("post_processor"); it != root.end() && !it->is_null())
    impl->trims = read_post_processor(*it);
  impl->added.build(read_added_tokens(root), *impl->model, impl->normalizer.get());
  return impl;
}

mevaro_decision::Error load_error(const std::string& m) { return mevaro_decision::Error::invalid(m); }

// The system's text for errno `err`: "No such file or directory (os error 2)".
mevaro_decision::Error os_load_error(int err) {
  return load_error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

void Tokenizer::Impl::encode(std::string_view text, Encoding& out, bool offsets) const {
  if (!valid_utf8(text)) throw EncodeError("input is not valid UTF-8");
  // Keeps byte positions in the input within 32 bits, the width of the token offsets and of the
  // character table below.
  if (text.size() >= 0xFFFFFFFFu) throw EncodeError("input is too long (4 GiB or more)");
  // Empty input succeeds and leaves `out` as it was: no ids and no ends.
  if (text.empty()) return;
  Pieces pieces = added.extract_and_normalize(text, normalizer.get());
  if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces);

  std::vector<Token> toks;
  std::vector<std::size_t> starts;  // original byte offsets while offsets are wanted
  std::vector<std::size_t> ends;
  std::vector<std::string> values;
  // The token texts serve the trimming alone, so they are gathered just when there is a trim to
  // run.
  const bool want_values = offsets && !trims.empty();
  const NormalizedString& buf = pieces.buf;
  out.ids.reserve(pieces.spans.size());
  for (const Span& s : pieces.spans) {
    if (s.e == s.b) continue;
    // A token of zero or more was assigned before the model stage and is emitted as it stands; a
    // negative one marks text the model must still split.
    if (s.token >= 0) {
      out.ids.push_back(static_cast<std::uint32_t>(s.token));
      if (offsets) {
        Align a = buf.original(s.b, s.e);
        starts.push_back(a.start);
        ends.push_back(a.end);
        if (want_values) values.emplace_back(pieces.view(s));
      }
      continue;
    }
    toks.clear();
    const std::string_view word = pieces.view(s);
    model->tokenize(word, toks);
    for (const Token& t : toks) {
      out.ids.push_back(t.id);
      if (offsets) {
        // Model offsets count from the start of the word, so the span's start is added before
        // mapping back: in a span at bytes 5 to 10, a token at 0 to 3 asks for the original of 5
        // to 8.
        Align a = buf.original(s.b + t.start, s.b + t.end);
        starts.push_back(a.start);
        ends.push_back(a.end);
        // The trimming looks at the token's vocabulary text, as the
        // reference does: the summed offsets of a word's tokens need not
        // cover those tokens' own bytes (a model without an unknown token
        // drops the characters it lacks), so a slice of the word could end
        // inside a character.
        if (want_values) values.emplace_back(model->id_to_token(t.id));
      }
    }
  }
  if (!offsets) return;

  // Byte offsets → scalar-value offsets of the original text.
  std::vector<std::uint32_t> char_at(text.size() + 1);
  // `c` counts the characters finished so far and moves on when the next byte is not a
  // continuation byte. For "aé" (3 bytes) the table becomes 0, 1, 1 and a final 2.
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char_at[i] = c;
    if (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) ++c;
  }
  char_at[text.size()] = c;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    starts[i] = char_at[starts[i]];
    // An end is one past a character's last byte.
    ends[i] = ends[i] == 0 ? 0 : char_at[ends[i] - 1] + 1;
  }
  // The trims run in order on the same arrays, after the conversion, so they count characters and
  // not bytes.
  for (const OffsetTrim& t : trims) trim_offsets(t, values, starts, ends);
  // The starts are needed for the trimming alone; just the ends leave this function.
  out.char_ends = std::move(ends);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

// The handlers go from derived to base: parse_error is a nlohmann exception, and that is a
// std::exception. A broader handler placed earlier would take over the more specific message.
Result<std::unique_ptr<Tokenizer>> Tokenizer::from_json(std::string_view json) noexcept {
  try {
    return std::unique_ptr<Tokenizer>(new Tokenizer(load(json)));
  } catch (const LoadError& e) {
    return load_error(e.what());
  } catch (const EncodeError& e) {
    return load_error(e.what());
  } catch (const nlohmann::json::parse_error& e) {
    return load_error(std::string("tokenizer JSON is malformed: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    return load_error(std::string("tokenizer JSON has a wrong type: ") + e.what());
  } catch (const std::bad_alloc&) {
    return load_error("out of memory while loading the tokenizer");
  } catch (const std::exception& e) {
    return load_error(std::string("cannot load the tokenizer: ") + e.what());
  } catch (...) {
    return load_error("cannot load the tokenizer");
  }
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_file(const std::filesystem::path& path) noexcept {
  try {
    // Binary mode keeps the bytes as stored, with no newline translation on platforms that do it.
    std::ifstream in(path, std::ios::binary);
    // errno is read at once, before another library call can overwrite it.
    if (!in) return os_load_error(errno);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return os_load_error(errno);
    return from_json(text);
  } catch (const std::bad_alloc&) {
    return load_error("out of memory while reading the tokenizer");
  } catch (const std::exception& e) {
    return load_error(std::string("cannot read the tokenizer: ") + e.what());
  } catch (...) {
    return load_error("cannot read the tokenizer");
  }
}

namespace {

// Runs one encoding; every failure, out of memory included, becomes a
// Tokenizer error, so nothing throws out of the interface.
template <class T, class F>
Result<T> encoding(F&& run) noexcept {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return mevaro_decision::Error::tokenizer("out of memory while encoding");
  } catch (const std::exception& e) {
    return mevaro_decision::Error::tokenizer(e.what());
  } catch (...) {
    return mevaro_decision::Error::tokenizer("encoding failed");
  }
}

}  // namespace

Result<Tokenizer::Encoding> Tokenizer::encode_with_offsets(std::string_view text) const noexcept {
  return encoding<Encoding>([&] {
    Encoding e;
    impl_->encode(text, e, true);
    return e;
  });
}

// Skips the offset work entirely, so neither the alignment lookups nor the per-byte character
// table are paid for when just ids are wanted.
Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  return encoding<std::vector<std::uint32_t>>([&] {
    Encoding e;
    impl_->encode(text, e, false);
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(e.ids);
  });
}

// Runs a full encoding and drops the ids; a caller that needs both should use
// `encode_with_offsets` once.
Result<std::vector<std::size_t>> Tokenizer::char_ends(std::string_view text) const {
  auto r = encode_with_offsets(text);
  if (!r.ok()) return std::move(r).error();
  return std::move(r->char_ends);
}

// Added tokens take precedence: the model is asked only if they do not know the text.
bool Tokenizer::token_to_id(std::string_view token, std::uint32_t& id) const noexcept {
  return impl_->added.token_to_id(token, id) || impl_->model->token_to_id(token, id);
}

}  // namespace mevaro_tokenizer
