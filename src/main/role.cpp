#include "main/role.h"

#include "cmdline/cmdline.h"

namespace tovra::main {

std::optional<std::string_view> file_name(std::string_view path) { return cmdline::file_name(path); }

Role role_for(const char* argv0) {
  if (!argv0) return Role::CommandLine;
  auto name = file_name(argv0);
  if (name == "tovra-decision-harness") return Role::DecisionHarness;
  if (name == "tovra-harness") return Role::ChatHarness;
  return Role::CommandLine;
}

}  // namespace tovra::main
