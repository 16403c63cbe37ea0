// Post-processors: no tokens are ever added here; only the offset trimming
// of ByteLevel and RobertaProcessing has an effect.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json_util.h"

namespace mevaro_tokenizer::detail {

// The offset trimming steps a post-processor contributes, in order; each
// carries its add_prefix_space flag.
struct OffsetTrim {
  bool add_prefix_space;
};

// Reads the post-processor `j` and returns its trimming steps; throws
// LoadError "unsupported post-processor type `X`".
std::vector<OffsetTrim> read_post_processor(const Json& j, int depth = 0);

// Applies one trimming step to char offsets: leading and trailing spaces
// (the byte-level 'Ġ' or Unicode whitespace) of each token's text move
// its start and end inward.
void trim_offsets(const OffsetTrim& trim, const std::vector<std::string>& values,
                  std::vector<std::size_t>& starts, std::vector<std::size_t>& ends);

}  // namespace mevaro_tokenizer::detail
