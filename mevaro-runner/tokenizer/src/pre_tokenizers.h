// Pre-tokenizers: cut each not-yet-tokenized span into words.
#pragma once

#include <memory>

#include "json_util.h"
#include "normalized.h"

namespace mevaro_tokenizer::detail {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Rewrites `p`: each span without a token is replaced by its pieces.
  virtual void pre_tokenize(Pieces& p) const = 0;
};

// Builds the pre-tokenizer described by `j`; throws LoadError
// "unsupported pre-tokenizer type `X`" for types this reader lacks.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j, int depth = 0);

}  // namespace mevaro_tokenizer::detail
