// Small token encoders for layout tests: their ids are predictable, so the
// tests can state whole rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::testing {

// Maps whole texts to fixed id lists; any other text is a tokenizer error
// naming it, so a test also pins the exact texts a layout asks for.
class ScriptedEncoder : public layout::TokenEncoder {
 public:
  explicit ScriptedEncoder(std::map<std::string, std::vector<std::uint32_t>> table)
      : table_(std::move(table)) {}

  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    auto it = table_.find(std::string(text));
    if (it == table_.end()) return Error::tokenizer("unscripted text: " + std::string(text));
    return it->second;
  }

 private:
  std::map<std::string, std::vector<std::uint32_t>> table_;
};

// One id per byte of `text`: 1000 plus the byte. The ids ByteEncoder gives.
inline std::vector<std::uint32_t> byte_ids(std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (unsigned char c : text) ids.push_back(1000u + c);
  return ids;
}

// Encodes as byte_ids does; the empty text gives no tokens. Fails with
// "bad input" for text containing "FAIL".
class ByteEncoder : public layout::TokenEncoder {
 public:
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    if (text.find("FAIL") != std::string_view::npos) return Error::tokenizer("bad input");
    return byte_ids(text);
  }
};

// Splits text at blanks (runs of other bytes are words) and gives each word
// the id of `table`, or 500 plus its byte length when the table lacks it.
// char_ends are the words' ends in characters. Counts char_ends calls.
class WordEncoder : public sarn::CharOffsetEncoder {
 public:
  explicit WordEncoder(std::map<std::string, std::uint32_t> table = {}) : table_(std::move(table)) {}

  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    std::vector<std::uint32_t> ids;
    for (const auto& [word, end] : words(text)) {
      auto it = table_.find(word);
      ids.push_back(it != table_.end() ? it->second : 500u + static_cast<std::uint32_t>(word.size()));
    }
    return ids;
  }

  Result<std::vector<std::size_t>> char_ends(std::string_view text) const override {
    ++char_ends_calls;
    std::vector<std::size_t> ends;
    for (const auto& w : words(text)) ends.push_back(w.second);
    return ends;
  }

  mutable int char_ends_calls = 0;

 private:
  static std::vector<std::pair<std::string, std::size_t>> words(std::string_view text) {
    std::vector<std::pair<std::string, std::size_t>> out;
    std::size_t chars = 0;
    std::string cur;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
      if (c == ' ') {
        if (!cur.empty()) out.emplace_back(std::move(cur), chars - 1);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.emplace_back(std::move(cur), chars);
    return out;
  }

  std::map<std::string, std::uint32_t> table_;
};

// A list of n consecutive ids starting at `first`.
inline std::vector<std::uint32_t> seq(std::uint32_t first, std::size_t n) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(first + static_cast<std::uint32_t>(i));
  return ids;
}

}  // namespace mevaro_decision::testing
