// The chat-harness role (tovra-harness).
#pragma once

namespace tovra::entrypoints::chat {

// Runs the role and returns the process's exit status.
int run(int argc, char** argv);

}  // namespace tovra::entrypoints::chat
