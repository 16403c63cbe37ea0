// A reader of Hugging Face tokenizer.json files: loads one file into an
// immutable tokenizer that turns text into token ids exactly as the
// reference library does with add_special_tokens = false.
//
// Truncation and padding configured in the file are read and never applied,
// so encode() returns exactly the tokens of its text. Post-processors add no
// tokens here; only their offset trimming is applied to char_ends().
//
// A loaded Tokenizer is immutable: any number of threads may call its const
// members at once without a lock. Nothing throws out of this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "mevaro_decision/error.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_tokenizer {

template <class T>
using Result = mevaro_decision::Result<T>;

class Tokenizer final : public mevaro_decision::sarn::CharOffsetEncoder {
 public:
  // One text's encoding: the ids and, per id, the end of its text counted in
  // Unicode scalar values from the start of the input (exclusive).
  struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> char_ends;
  };

  // Parses the text of a tokenizer.json file. Failure: Error::Invalid with a
  // message that names the problem (never the path; the caller adds it), for
  // example "unsupported model type `Foo`".
  //
  // Added tokens get their ids the way the reference library assigns them:
  // a content the model's vocabulary has keeps the vocabulary's id, any
  // other takes the next id after the vocabulary and the tokens before it,
  // whatever id the file writes (files the reference wrote agree).
  static Result<std::unique_ptr<Tokenizer>> from_json(std::string_view json) noexcept;

  // Reads and parses a file. Failure: Error::Invalid with the system's error
  // text or the parse message, without the path.
  static Result<std::unique_ptr<Tokenizer>> from_file(const std::filesystem::path& path) noexcept;

  ~Tokenizer() override;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The ids of `text`, no special tokens added; the empty text gives no ids.
  // Failure: Error::Tokenizer with the message (for example an unknown token
  // with no unk token configured).
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override;

  // The end offsets of the tokens encode(text) returns, one per token.
  Result<std::vector<std::size_t>> char_ends(std::string_view text) const override;

  // Both at once, from one pass.
  Result<Encoding> encode_with_offsets(std::string_view text) const noexcept;

  // The id of a token of the vocabulary or of the added tokens; nullopt-like
  // false when absent.
  bool token_to_id(std::string_view token, std::uint32_t& id) const noexcept;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mevaro_tokenizer
