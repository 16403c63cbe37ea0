/*
 * Finds a literal or a regex in a text and reports each match as a byte range [start, end)
 * relative to that text. A set `regex_` decides the search; otherwise `literal_` is used.
 */
#include "pattern.h"

namespace mevaro_tokenizer::detail {

Pattern Pattern::from_json(const Json& j) {
  if (!j.is_object()) throw LoadError("pattern must be an object with `String` or `Regex`");
  Pattern p;
  if (auto it = j.find("String"); it != j.end()) {
    if (!it->is_string()) throw LoadError("pattern `String` must be a string");
    p.literal_ = it->get<std::string>();
    return p;
  }
  if (auto it = j.find("Regex"); it != j.end()) {
    if (!it->is_string()) throw LoadError("pattern `Regex` must be a string");
    p.regex_ = std::make_shared<Regex>(it->get<std::string>());
    return p;
  }
  throw LoadError("pattern must be an object with `String` or `Regex`");
}

Pattern Pattern::regex(const std::string& re) {
  Pattern p;
  p.regex_ = std::make_shared<Regex>(re);
  return p;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  if (regex_) return regex_->find_all(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty literal is found at `pos` itself and would never move it forward, so the loop below
  // would not end.
  if (literal_.empty()) return out;
  std::size_t pos = 0;
  while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal_.size());
    // Resuming behind the match keeps matches apart: "aa" in "aaa" gives only [0, 2).
    pos += literal_.size();
  }
  return out;
}

}  // namespace mevaro_tokenizer::detail
