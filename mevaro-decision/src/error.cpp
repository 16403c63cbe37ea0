/*
 * Turns an Error, a variant of three kinds, into text. One form is a message for users and the
 * other a debug form that names the kind, with caller text escaped through pyjson::quoted.
 */
#include "mevaro_decision/error.h"

#include "mevaro_decision/pyjson.h"

namespace mevaro_decision {

// The row encoders raise TooManyOptions with an empty question, since they don't know its id; a
// caller that does fills it in here. Other kinds come back unchanged.
Error Error::for_question(Error e, std::string_view question) {
  if (auto* t = std::get_if<TooManyOptions>(&e.v_)) t->question.assign(question);
  return e;
}

std::string Error::to_string() const {
  struct Visitor {
    std::string operator()(const Invalid& v) const { return v.message; }
    std::string operator()(const TooManyOptions& v) const {
      return "question " + v.question + ": " + std::to_string(v.options) +
             " options exceed the model's option budget (head_max_len=" +
             std::to_string(v.head_max_len) + ")";
    }
    std::string operator()(const Tokenizer& v) const { return "tokenizer: " + v.message; }
  };
  return std::visit(Visitor{}, v_);
}

// Quoting turns line breaks and quotes inside a message into escapes, so the edges of each field
// stay visible.
std::string Error::debug() const {
  struct Visitor {
    std::string operator()(const Invalid& v) const {
      return "Invalid(" + pyjson::quoted(v.message) + ")";
    }
    std::string operator()(const TooManyOptions& v) const {
      return "TooManyOptions { question: " + pyjson::quoted(v.question) +
             ", options: " + std::to_string(v.options) +
             ", head_max_len: " + std::to_string(v.head_max_len) + " }";
    }
    std::string operator()(const Tokenizer& v) const {
      return "Tokenizer(" + pyjson::quoted(v.message) + ")";
    }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace mevaro_decision
