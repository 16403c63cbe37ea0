// A split or replace pattern: a literal string or a regex.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_util.h"
#include "regex.h"

namespace mevaro_tokenizer::detail {

class Pattern {
 public:
  // Reads {"String": "..."} or {"Regex": "..."}.
  static Pattern from_json(const Json& j);
  static Pattern regex(const std::string& re);

  // All matches, left to right, non-overlapping.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  std::string literal_;
  std::shared_ptr<Regex> regex_;
};

}  // namespace mevaro_tokenizer::detail
