// Catching the error of a call in a test.
#pragma once

#include <gtest/gtest.h>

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

// Expects no error when `expected` is "", else an error message that begins
// with `expected` (reader messages end with a position that tables omit).
inline void expect_error_starting(const std::string& error, const std::string& expected) {
  if (expected.empty()) {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  }
}

}  // namespace tovra::test
