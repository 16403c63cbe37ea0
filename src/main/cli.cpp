#include "main/cli.h"

#include <cstring>
#include <iostream>

#include "rt/process.h"
#include "support/error.h"

namespace tovra::main {

void run_cli(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << "tovra 0.1.1\n";
    return;
  }
  std::cerr << "error: this build answers only --version\n";
  rt::end_process(2);
}

}  // namespace tovra::main
