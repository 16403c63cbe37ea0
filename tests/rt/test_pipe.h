// A close-on-exec pipe whose ends close themselves, for the runtime's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace tovra::test
