// The interfaces through which layouts reach a tokenizer without knowing the
// runner. The runner implements them; layouts borrow them by reference and
// never own them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mevaro_decision/error.h"

namespace mevaro_decision::layout {

// Turns text into token ids. Implementations are used read-only and keep
// nothing between calls; they may be called many times in a row from the
// thread that runs the model.
class TokenEncoder {
 public:
  virtual ~TokenEncoder() = default;

  // Returns the ids of `text` as the model's tokenizer splits it, with no
  // special tokens added. On failure: Error::Tokenizer with the tokenizer
  // library's message.
  virtual Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
};

}  // namespace mevaro_decision::layout

namespace mevaro_decision::sarn {

// A TokenEncoder that also tells where each token ends in the text.
class CharOffsetEncoder : public layout::TokenEncoder {
 public:
  // For the same encoding as encode(text): one entry per token, in token
  // order, the offset counted in Unicode scalar values from the start of
  // `text` just past the token's last character. On failure: Error::Tokenizer.
  virtual Result<std::vector<std::size_t>> char_ends(std::string_view text) const = 0;
};

}  // namespace mevaro_decision::sarn
