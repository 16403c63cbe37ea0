// The command-line role.
#pragma once

namespace tovra::main {

// Parses the command line and runs the agent or one terminal command.
// Returns on success; throws tovra::Error on a run-time failure. Help,
// version output and command-line errors end the process themselves (status
// 0 or 2).
void run_cli(int argc, char** argv);

}  // namespace tovra::main
