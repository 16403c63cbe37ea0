#include "main/role.h"

namespace tovra::main {

std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

Role role_for(const char* argv0) {
  if (!argv0) return Role::CommandLine;
  auto name = file_name(argv0);
  if (name == "tovra-decision-harness") return Role::DecisionHarness;
  if (name == "tovra-harness") return Role::ChatHarness;
  return Role::CommandLine;
}

}  // namespace tovra::main
