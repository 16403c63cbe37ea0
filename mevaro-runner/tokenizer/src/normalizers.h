// Normalizers: rewrite a piece of text in place, keeping its alignment.
#pragma once

#include <memory>

#include "json_util.h"
#include "normalized.h"

namespace mevaro_tokenizer::detail {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedString& n) const = 0;
};

// Builds the normalizer described by `j`; throws LoadError
// "unsupported normalizer type `X`" for types this reader lacks.
std::unique_ptr<Normalizer> make_normalizer(const Json& j, int depth = 0);

}  // namespace mevaro_tokenizer::detail
