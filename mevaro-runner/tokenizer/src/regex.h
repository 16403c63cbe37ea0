// A compiled Oniguruma pattern (UTF-8, Ruby syntax: the one the reference
// tokenizer library uses), searched over byte ranges.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mevaro_tokenizer::detail {

class Regex {
 public:
  // Compiles `pattern`; throws LoadError with Oniguruma's message on failure.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every match of the pattern in `text` from left to right, as byte ranges.
  // An empty match right after the previous match is skipped, as the
  // reference's iterator does. Safe to call from several threads at once.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  void* re_ = nullptr;  // regex_t*
};

}  // namespace mevaro_tokenizer::detail
