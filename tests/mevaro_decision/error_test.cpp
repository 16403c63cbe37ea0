/*
 * Pins what callers can observe of Error and Result: the display and debug texts, the kind, the
 * typed accessors, and how a value or an error is stored and taken out. The last test sends an
 * error through the encoder interface, where both types meet.
 */
#include "mevaro_decision/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision {
namespace {

// The kinds differ in their prefix: an invalid error is its bare message, even when empty, while a
// tokenizer error is marked as such.
TEST(ErrorTest, DisplayTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Error::invalid("question q1: no 'instructions'"), "question q1: no 'instructions'"},
      {Error::invalid(""), ""},
      {Error::tokenizer("bad input"), "tokenizer: bad input"},
      {Error::too_many_options("q1", 12, 8),
       "question q1: 12 options exceed the model's option budget (head_max_len=8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The gliclass layout's encode() reports too many options with an empty question id.
// for_question() turns such an error into one that names the question.
TEST(ErrorTest, ForQuestionFillsOnlyTooManyOptions) {
  const Error filled = Error::for_question(Error::too_many_options("", 12, 8), "q1");
  EXPECT_EQ(filled.to_string(), "question q1: 12 options exceed the model's option budget (head_max_len=8)");
  ASSERT_NE(filled.as_too_many_options(), nullptr);
  EXPECT_EQ(filled.as_too_many_options()->question, "q1");

  // An id already present is replaced, not appended to.
  EXPECT_EQ(Error::for_question(Error::too_many_options("old", 3, 2), "new").as_too_many_options()->question,
            "new");

  // These two kinds have no field for the id, so they must come back equal to what went in.
  for (const Error& e : {Error::invalid("no id here"), Error::tokenizer("boom")})
    EXPECT_EQ(Error::for_question(e, "q1"), e) << e.to_string();
}

// Unlike to_string(), the debug form escapes quotes and newlines, so a message with a line break
// still prints on one line.
TEST(ErrorTest, DebugForm) {
  EXPECT_EQ(Error::invalid("a \"b\"\n").debug(), "Invalid(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(Error::tokenizer("x").debug(), "Tokenizer(\"x\")");
  EXPECT_EQ(Error::too_many_options("q1", 12, 8).debug(),
            "TooManyOptions { question: \"q1\", options: 12, head_max_len: 8 }");
}

TEST(ErrorTest, KindFollowsVariantOrder) {
  EXPECT_EQ(Error::invalid("").kind(), Error::Kind::Invalid);
  EXPECT_EQ(Error::too_many_options("", 0, 0).kind(), Error::Kind::TooManyOptions);
  EXPECT_EQ(Error::tokenizer("").kind(), Error::Kind::Tokenizer);
  // Asking for the details of another kind gives null, so the pointer has to be tested before use.
  EXPECT_EQ(Error::invalid("").as_tokenizer(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> good = std::string("text");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "text");
  EXPECT_EQ(good->size(), 4u);

  Result<std::string> bad = Error::invalid("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "nope");

  // A move-only value moves out whole.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so value() must be called on an rvalue to hand over the
  // pointer.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  // A default-constructed Result<void> means success; failure needs an Error.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error::tokenizer("t");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "tokenizer: t");
}

// An encoder error passes through a caller unchanged.
class FailingEncoder : public sarn::CharOffsetEncoder {
 public:
  Result<std::vector<std::uint32_t>> encode(std::string_view) const override {
    return Error::tokenizer("bad input");
  }
  Result<std::vector<std::size_t>> char_ends(std::string_view text) const override {
    // This is the byte count, which equals the character count only for ASCII text such as the
    // "abc" used below.
    return std::vector<std::size_t>{text.size()};
  }
};

TEST(TokenEncoderTest, UsableThroughBaseReference) {
  FailingEncoder encoder;
  // The encoder derives from the interface with character offsets, and layouts take the plain
  // token interface; the call must still reach the override.
  const layout::TokenEncoder& base = encoder;
  const auto ids = base.encode("x");
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().kind(), Error::Kind::Tokenizer);
  EXPECT_EQ(ids.error().to_string(), "tokenizer: bad input");
  EXPECT_EQ(encoder.char_ends("abc")->at(0), 3u);
}

}  // namespace
}  // namespace mevaro_decision
