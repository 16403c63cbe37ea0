// libFuzzer target for the tokenizer: the input is split at its first NUL
// byte into a tokenizer.json text and a text to encode. Every file that
// loads must encode any text without a fault, with one end per id, and ends
// that never exceed the text's length in characters.
//
// Built and run by tests/fuzz/run (clang with -fsanitize=fuzzer,address,
// undefined); not part of the normal build or CI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mevaro_tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto tok = mevaro_tokenizer::Tokenizer::from_json(all.substr(0, nul));
  if (!tok.ok()) return 0;
  const std::string_view text = all.substr(nul + 1);
  auto enc = (*tok)->encode_with_offsets(text);
  if (!enc.ok()) return 0;
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (enc->ids.size() != enc->char_ends.size()) std::abort();
  for (std::size_t e : enc->char_ends)
    if (e > chars) std::abort();
  auto ids = (*tok)->encode(text);
  if (!ids.ok() || *ids != enc->ids) std::abort();
  return 0;
}
