// The chat-harness role (tovra-harness).
#pragma once

#include "cmdline/cmdline.h"

namespace tovra::entrypoints::chat {

struct Cli {
  // The chat-harness grammar: one required subcommand, `chat`.
  static cmdline::Command command();
  // Returns only when `chat` was given; help, version and errors end the
  // process.
  static void parse(int argc, char** argv);
};

// Runs the role and returns the process's exit status.
int run(int argc, char** argv);

}  // namespace tovra::entrypoints::chat
