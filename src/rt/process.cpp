#include "rt/process.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tovra::rt {

void end_process(int status) noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tovra::rt
