// Catching the error of a call in a test.
#pragma once

#include <functional>
#include <string>

#include "support/error.h"

namespace tovra::test {

// The message of the tovra::Error that `fn` throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

}  // namespace tovra::test
