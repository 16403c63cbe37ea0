// The error value of the whole program: a user-facing message and the chain of
// causes beneath it, outermost first.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tovra {

// Thrown by every operation that fails. The app sees message() only; the
// command line prints full_text(). Copyable and cheap to move.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const noexcept { return message_; }
  // Causes in order, outermost first; may be empty.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // A new error whose message is `message` and whose causes are this error's
  // message followed by its own causes.
  Error context(std::string message) const;

  // "message: cause: cause", the form the command line prints.
  std::string full_text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The operating system's text for an errno value, as "No such file or
// directory (os error 2)".
std::string os_error_text(int errnum);

// An Error with `message` caused by the OS error `errnum`.
Error os_error(std::string message, int errnum);

// Throws an Error whose message is the operating system's own text of `e`
// (its last cause, as os_error puts it there), without the context a shared
// helper put around it; `e` itself when it has no cause.
[[noreturn]] void rethrow_os_text(const Error& e);

// Runs fn(); an Error it throws is rethrown with `message` as the new outer
// message (the old one becomes the first cause). Other exceptions pass through.
template <class Fn>
decltype(auto) with_context(std::string message, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const Error& e) {
    throw e.context(std::move(message));
  }
}

}  // namespace tovra
