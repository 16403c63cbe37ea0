// A close-on-exec pipe whose ends close themselves, and reading a descriptor
// to its end, for the runtime's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "rt/fd.h"

namespace tovra::test {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end = rt::UniqueFd(fds[0]);
    write_end = rt::UniqueFd(fds[1]);
  }
  rt::UniqueFd read_end, write_end;
};

// Everything `fd` delivers until its end (rt::read_some, so cancellable).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  while (size_t n = rt::read_some(fd, buf)) out.append(buf, n);
  return out;
}

}  // namespace tovra::test
