// Internal failure signals; converted to mevaro_decision::Error at the API.
#pragma once

#include <stdexcept>
#include <string>

namespace mevaro_tokenizer::detail {

// The tokenizer file cannot be loaded.
struct LoadError : std::runtime_error {
  explicit LoadError(const std::string& m) : std::runtime_error(m) {}
};

// A text cannot be encoded.
struct EncodeError : std::runtime_error {
  explicit EncodeError(const std::string& m) : std::runtime_error(m) {}
};

}  // namespace mevaro_tokenizer::detail
