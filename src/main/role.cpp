/*
 * Falls back to the command line for every name but the two harness names, so tovra-harness-2 gets
 * Role::CommandLine.
 */
#include "main/role.h"

#include "cmdline/cmdline.h"

namespace tovra::main {

Role role_for(const char* argv0) {
  if (!argv0) return Role::CommandLine;
  auto name = cmdline::file_name(argv0);
  if (name == "tovra-decision-harness") return Role::DecisionHarness;
  if (name == "tovra-harness") return Role::ChatHarness;
  return Role::CommandLine;
}

}  // namespace tovra::main
