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

// Reads the run input from standard input, races the run against the end
// of input, SIGTERM and SIGINT, and writes the one terminal event. Returns
// when that event is written (the run's own failure included); throws
// tovra::Error for a failure before the run began, with nothing written.
void run(int argc, char** argv);

}  // namespace tovra::entrypoints::chat
