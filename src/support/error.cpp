/*
 * Wrapping an error puts its old message ahead of its older causes, so the last cause stays the
 * innermost one, which is where rethrow_os_text looks for the system's text.
 */
#include "support/error.h"

#include <cstring>

namespace tovra {

Error Error::context(std::string message) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes));
}

std::string Error::full_text() const {
  std::string text = message_;
  // Message "a" with causes "b" and "c" gives "a: b: c"; without causes the message stands alone.
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Copied into a string before returning, since the text may lie in buf, which ends with this
  // call.
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(std::string message, int errnum) {
  return Error(std::move(message), {os_error_text(errnum)});
}

void rethrow_os_text(const Error& e) { throw Error(e.causes().empty() ? e.message() : e.causes().back()); }

}  // namespace tovra
