// Parsing of a tokenizer file. The model's vocabulary and merges (nearly
// all of a large file) are read straight into flat tables during the parse
// instead of becoming JSON values; everything else becomes a JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_util.h"

namespace mevaro_tokenizer::detail {

struct ModelTables {
  // Set when model.vocab was an object; the DOM then holds an empty one.
  bool has_vocab = false;
  std::vector<std::pair<std::string, std::uint32_t>> vocab;
  // Set when model.merges was an array; the DOM then holds an empty one.
  // Both merge forms ("a b" and ["a", "b"]) end up as pairs, in file order.
  bool has_merges = false;
  std::vector<std::pair<std::string, std::string>> merges;
};

struct ParsedFile {
  Json root;
  ModelTables tables;
};

// The deepest nesting of arrays and objects accepted.
constexpr int kMaxJsonDepth = 100;

// Parses `text`; throws LoadError for malformed JSON, nesting deeper than
// kMaxJsonDepth, or malformed vocabulary or merge entries.
ParsedFile parse_file(std::string_view text);

}  // namespace mevaro_tokenizer::detail
