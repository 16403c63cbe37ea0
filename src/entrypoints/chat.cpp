#include "entrypoints/chat.h"

#include <iostream>

namespace tovra::entrypoints::chat {

int run(int, char**) {
  std::cout << R"({"type":"error","message":"The chat harness is not available in this build."})" << "\n";
  return 1;
}

}  // namespace tovra::entrypoints::chat
