#include "entrypoints/decision.h"

#include <iostream>

#include "rt/process.h"

namespace tovra::entrypoints::decision {

cmdline::Command Cli::command() {
  cmdline::Command root;
  root.name = "tovra";
  root.version = "0.1.1";
  root.about = "Tovra decision harness. Private NDJSON input/output; no listener.";
  root.subcommand_required = true;
  cmdline::Command evaluate, resident;
  evaluate.name = "evaluate";
  evaluate.about = "Evaluate typed questions. Keep stdin open; closing it cancels the request";
  resident.name = "resident";
  resident.about = "Keep one local ONNX engine resident. Versioned, serial private requests only";
  root.subcommands = {evaluate, resident};
  return root;
}

bool Cli::parse(int argc, char** argv) {
  auto grammar = command();
  auto m = cmdline::parse(grammar, argc, argv);
  if (m.subcommand == "evaluate") return false;
  if (m.subcommand == "resident") return true;
  auto bin = cmdline::program_name(argc, argv);
  if (m.subcommand.empty()) cmdline::fail(grammar, bin, "a subcommand is required but one was not provided");
  cmdline::fail(grammar, bin, "the subcommand '" + m.subcommand + "' wasn't recognized");
}

void run(int argc, char** argv) {
  Cli::parse(argc, argv);
  std::cout << R"({"type":"error","message":"The decision harness is not available in this build."})" << "\n";
  rt::end_process(1);
}

}  // namespace tovra::entrypoints::decision
