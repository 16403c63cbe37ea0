/*
 * Reduces a post-processor description to a flat list of trimming steps, then applies one such
 * step to token offsets. Nested sequences are flattened in order, and types without an offset
 * effect give an empty list.
 */
#include "post_processors.h"

#include <algorithm>

#include "unicode.h"

namespace mevaro_tokenizer::detail {

std::vector<OffsetTrim> read_post_processor(const Json& j, int depth) {
  if (depth > 32) throw LoadError("post-processor nesting too deep");
  std::string type = component_type(j, "post-processor");
  std::vector<OffsetTrim> out;
  if (type == "ByteLevel" || type == "RobertaProcessing") {
    if (get_bool(j, "trim_offsets", true))
      out.push_back(OffsetTrim{get_bool(j, "add_prefix_space", true)});
    return out;
  }
  if (type == "TemplateProcessing" || type == "BertProcessing") return out;
  if (type == "Sequence") {
    for (const auto& p : get_array(j, "processors")) {
      auto v = read_post_processor(p, depth + 1);
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
  throw LoadError("unsupported post-processor type `" + type + "`");
}

namespace {
bool is_space_char(char32_t c) { return c == 0x120 || is_whitespace(c); }
}  // namespace

void trim_offsets(const OffsetTrim& trim, const std::vector<std::string>& values,
                  std::vector<std::size_t>& starts, std::vector<std::size_t>& ends) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // `leading` counts characters because offsets are in characters, while `pos` walks the bytes
    // of `v`.
    std::size_t leading = 0, pos = 0;
    while (pos < v.size()) {
      std::size_t len;
      if (!is_space_char(decode_utf8(v, pos, len))) break;
      ++leading;
      pos += len;
    }
    std::size_t trailing = 0;
    std::size_t e = v.size();
    while (e > 0) {
      const std::size_t b = prev_char_start(v, e);
      std::size_t len;
      if (!is_space_char(decode_utf8(v, b, len))) break;
      ++trailing;
      e = b;
    }
    if (leading == 0 && trailing == 0) continue;
    if (leading > 0) {
      bool is_first = i == 0 || starts[i] == 0;
      // A single leading space on the first token is taken as the added prefix, which has no
      // source character to skip. "Ġhello" at [0, 5) keeps start 0, while a later "Ġworld" at [5,
      // 11) moves to 6.
      if (is_first && trim.add_prefix_space && leading == 1) leading = 0;
      starts[i] = std::min(starts[i] + leading, ends[i]);
    }
    // The first test prevents unsigned wraparound; `max` leaves an all-space token empty, not
    // reversed.
    if (trailing > 0 && ends[i] >= trailing) ends[i] = std::max(ends[i] - trailing, starts[i]);
  }
}

}  // namespace mevaro_tokenizer::detail
