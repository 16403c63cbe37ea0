#include "entrypoints/chat.h"

#include <iostream>

namespace tovra::entrypoints::chat {

cmdline::Command Cli::command() {
  cmdline::Command root;
  root.name = "tovra";
  root.version = "0.1.1";
  root.about = "Tovra chat harness. Private NDJSON input/output; no HTTP listener.";
  root.subcommand_required = true;
  cmdline::Command chat;
  chat.name = "chat";
  chat.about =
      "Read one run configuration from stdin, then stream events. Keep stdin open; closing it cancels the run. For "
      "interactive use, prefer tovra chat --project";
  root.subcommands = {chat};
  return root;
}

void Cli::parse(int argc, char** argv) {
  auto grammar = command();
  auto m = cmdline::parse(grammar, argc, argv);
  if (m.subcommand.empty())
    cmdline::fail(grammar, cmdline::program_name(argc, argv), "a subcommand is required but one was not provided");
  if (m.subcommand != "chat")
    cmdline::fail(grammar, cmdline::program_name(argc, argv), "the subcommand '" + m.subcommand + "' wasn't recognized");
}

int run(int argc, char** argv) {
  Cli::parse(argc, argv);
  std::cout << R"({"type":"error","message":"The chat harness is not available in this build."})" << "\n";
  return 1;
}

}  // namespace tovra::entrypoints::chat
