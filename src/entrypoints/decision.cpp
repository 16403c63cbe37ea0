#include "entrypoints/decision.h"

#include <iostream>

#include "rt/process.h"

namespace tovra::entrypoints::decision {

void run(int, char**) {
  std::cout << R"({"type":"error","message":"The decision harness is not available in this build."})" << "\n";
  rt::end_process(1);
}

}  // namespace tovra::entrypoints::decision
