// The one error type of the runner library and its Result<T>. Nothing in the
// library throws: every failure comes back as a value.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "mevaro_decision/error.h"

namespace mevaro_runner {

// A failure of the runner. A plain value: it owns its texts, may be copied
// and moved between threads.
class Error {
 public:
  enum class Kind { Decision = 0, Ort = 1, Model = 2 };

  // A failure of a layout, of question parsing or of tokenizing a text.
  static Error decision(mevaro_decision::Error e) { return Error(std::move(e)); }
  // A failure reported by ONNX Runtime, with its text.
  static Error ort(std::string message) { return Error(Ort{std::move(message)}); }
  // Any other failure: files, configs, devices, output checks.
  static Error model(std::string message) { return Error(Model{std::move(message)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

  // The held decision-library error, or nullptr for the other kinds.
  const mevaro_decision::Error* as_decision() const noexcept {
    return std::get_if<mevaro_decision::Error>(&v_);
  }

  // The held text: the decision error's display text, or the Ort or Model
  // message without its prefix.
  std::string message() const;

  // The display text: a decision error's own text; "onnx runtime: {}";
  // "model files: {}".
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  struct Ort {
    std::string message;
    bool operator==(const Ort&) const = default;
  };
  struct Model {
    std::string message;
    bool operator==(const Model&) const = default;
  };
  explicit Error(mevaro_decision::Error e) : v_(std::move(e)) {}
  explicit Error(Ort e) : v_(std::move(e)) {}
  explicit Error(Model e) : v_(std::move(e)) {}

  std::variant<mevaro_decision::Error, Ort, Model> v_;
};

// A value of T or an Error; Result<void> is success or an Error.
template <class T>
using Result = mevaro_decision::BasicResult<T, Error>;

}  // namespace mevaro_runner
