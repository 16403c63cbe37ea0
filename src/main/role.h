// Choosing the role of the process from the name it was started under.
#pragma once

namespace tovra::main {

enum class Role { CommandLine, ChatHarness, DecisionHarness };

// The role for argument zero (null when the argument list was empty): the
// harness roles only for a file name (cmdline::file_name) equal byte for
// byte to their name.
Role role_for(const char* argv0);

}  // namespace tovra::main
