#include "rt/private_stdin.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/error.h"

namespace tovra::harness_client {

namespace {

// Descriptor 0's flags before the first PrivateStdin changed them; -1 when
// there is nothing to restore.
std::atomic<int> g_saved_flags{-1};

[[noreturn]] void fail_and_close(int err) {
  ::close(0);
  throw Error(os_error_text(err));
}

}  // namespace

PrivateStdin::PrivateStdin() {
  int flags = ::fcntl(0, F_GETFL);
  if (flags < 0) fail_and_close(errno);
  if (::fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) fail_and_close(errno);
  int none = -1;
  g_saved_flags.compare_exchange_strong(none, flags);
}

PrivateStdin::~PrivateStdin() {
  restore_stdin_flags();
  ::close(0);
}

size_t PrivateStdin::read(std::span<char> buf) { return rt::read_some(0, buf); }

void restore_stdin_flags() noexcept {
  int flags = g_saved_flags.exchange(-1);
  if (flags >= 0) ::fcntl(0, F_SETFL, flags);
}

FdSource::FdSource(rt::UniqueFd fd) : fd_(std::move(fd)) { rt::set_nonblocking(fd_.get()); }

size_t FdSource::read(std::span<char> buf) { return rt::read_some(fd_.get(), buf); }

}  // namespace tovra::harness_client
