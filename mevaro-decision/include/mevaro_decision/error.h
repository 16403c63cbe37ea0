// The one error type of the decision library, and the Result<T> every
// fallible operation of the library returns. Nothing in the library throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace mevaro_decision {

// A failure of the library. A plain value: it owns its texts, may be copied
// and moved between threads, and is returned, never thrown.
class Error {
 public:
  // The variants, in their fixed order.
  enum class Kind { Invalid = 0, TooManyOptions = 1, Tokenizer = 2 };

  // A check or input message, shown exactly as stored.
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  // A question has more options than the model can read. `question` may be
  // empty while the raising layout does not know the id; see for_question.
  struct TooManyOptions {
    std::string question;
    std::size_t options = 0;
    std::size_t head_max_len = 0;
    bool operator==(const TooManyOptions&) const = default;
  };
  // The tokenizer library failed; `message` is that library's own text.
  struct Tokenizer {
    std::string message;
    bool operator==(const Tokenizer&) const = default;
  };

  using Variant = std::variant<Invalid, TooManyOptions, Tokenizer>;

  Error(Invalid v) : v_(std::move(v)) {}
  Error(TooManyOptions v) : v_(std::move(v)) {}
  Error(Tokenizer v) : v_(std::move(v)) {}

  // Shorthands for building each variant.
  static Error invalid(std::string message) { return Error(Invalid{std::move(message)}); }
  static Error too_many_options(std::string question, std::size_t options,
                                std::size_t head_max_len) {
    return Error(TooManyOptions{std::move(question), options, head_max_len});
  }
  static Error tokenizer(std::string message) { return Error(Tokenizer{std::move(message)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }

  // The variant's payload, or nullptr when the error is another variant.
  const Invalid* as_invalid() const noexcept { return std::get_if<Invalid>(&v_); }
  const TooManyOptions* as_too_many_options() const noexcept {
    return std::get_if<TooManyOptions>(&v_);
  }
  const Tokenizer* as_tokenizer() const noexcept { return std::get_if<Tokenizer>(&v_); }

  // Returns `e` with the question id of a TooManyOptions error replaced by
  // `question`; Invalid and Tokenizer errors come back unchanged.
  static Error for_question(Error e, std::string_view question);

  // The display text: Invalid's message as it is; "question {}: {} options
  // exceed the model's option budget (head_max_len={})"; "tokenizer: {}".
  std::string to_string() const;

  // The structural debug form: Invalid("msg"), Tokenizer("msg") and
  // TooManyOptions { question: "q", options: N, head_max_len: M }, texts in
  // quoted form.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Variant v_;
};

// Either a value of T or an error of type E. Test ok() before taking a
// side: taking the side that is not held is a programming error and throws
// std::bad_variant_access (or std::bad_optional_access for the void form).
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, E> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, BasicResult>,
                             int> = 0>
  BasicResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A result without a value: success, or an error of type E.
template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const E& error() const& { return error_.value(); }
  E&& error() && { return std::move(error_).value(); }

 private:
  std::optional<E> error_;
};

// The library's own result: a value of T or an Error.
template <class T>
using Result = BasicResult<T, Error>;

}  // namespace mevaro_decision
