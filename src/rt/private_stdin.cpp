#include "rt/private_stdin.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "support/error.h"

namespace tovra::harness_client {

namespace {

// Descriptor 0's flags before the first PrivateStdin changed them; -1 when
// there is nothing to restore.
std::atomic<int> g_saved_flags{-1};

// Our end of the input, its number kept taken: anything that later acts on
// descriptor 0 as standard input must not find another file there. (The
// process opens /dev/null at its start, so this does not fail.)
void let_go() noexcept { (void)rt::point_at_null(0); }

[[noreturn]] void fail_and_let_go(int err) {
  let_go();
  throw Error(os_error_text(err));
}

// The pseudo-terminal multiplexer (/dev/ptmx, also devpts' own ptmx): a
// pty master's name, where every open makes a new pair.
bool is_multiplexer(dev_t device) { return ::major(device) == 5 && ::minor(device) == 2; }

// Gives descriptor 0 an open file description of its own when it is a
// terminal. O_NONBLOCK lives on the description, which a terminal shares
// with the shell that started us: changed there, it would outlive a process
// that a signal ends by its default action, and the shell would find its
// terminal non-blocking. False when descriptor 0 is a terminal that cannot
// be opened again by its name (after su it still belongs to the user who
// logged in; a pty master's name opens a new pty, not this one; the name
// may meanwhile stand for another terminal): it is then left as it is.
bool own_terminal_description() noexcept {
  if (::isatty(0) != 1) return true;
  struct stat own{};
  if (::fstat(0, &own) != 0 || !S_ISCHR(own.st_mode) || is_multiplexer(own.st_rdev)) return false;
  char name[PATH_MAX];
  if (::ttyname_r(0, name, sizeof name) != 0) return false;
  const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened{};
  const bool same = ::fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && opened.st_rdev == own.st_rdev;
  const bool moved = same && ::dup2(fd, 0) == 0;
  ::close(fd);
  return moved;
}

}  // namespace

PrivateStdin::PrivateStdin() {
  // A terminal that stays shared stays blocking: each read waits for
  // readiness first (rt::read_some), so it finds input waiting.
  if (!own_terminal_description()) return;
  int flags = ::fcntl(0, F_GETFL);
  if (flags < 0) fail_and_let_go(errno);
  if (::fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) fail_and_let_go(errno);
  int none = -1;
  g_saved_flags.compare_exchange_strong(none, flags);
}

PrivateStdin::~PrivateStdin() {
  restore_stdin_flags();
  let_go();
}

size_t PrivateStdin::read(std::span<char> buf) { return rt::read_some(0, buf); }

void restore_stdin_flags() noexcept {
  int flags = g_saved_flags.exchange(-1);
  if (flags >= 0) ::fcntl(0, F_SETFL, flags);
}

FdSource::FdSource(rt::UniqueFd fd) : fd_(std::move(fd)) { rt::set_nonblocking(fd_.get()); }

size_t FdSource::read(std::span<char> buf) { return rt::read_some(fd_.get(), buf); }

}  // namespace tovra::harness_client
