// What the layout tests of every family share: questions parsed from JSON
// text and the outcome of a layout's validate().
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"

namespace mevaro_decision::testing {

// The question `name` parsed from `definition`; fails the current test (and
// gives an empty question) when it does not parse.
inline question::Question make_question(const char* definition, const char* name = "q1") {
  auto q = question::Question::parse(name, question::Json::parse(definition));
  EXPECT_TRUE(q.ok()) << definition << ": " << (q.ok() ? std::string() : q.error().to_string());
  return q.ok() ? std::move(q).value() : question::Question{};
}

// Expects `r` to succeed when `message` is null, else to be the invalid
// layout error `message`.
inline void expect_validation(const Result<void>& r, const char* message) {
  if (message == nullptr) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  } else {
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error(), Error::invalid(message));
  }
}

}  // namespace mevaro_decision::testing
