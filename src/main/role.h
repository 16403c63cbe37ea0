// Choosing the role of the process from the name it was started under.
#pragma once

#include <optional>
#include <string_view>

namespace tovra::main {

enum class Role { CommandLine, ChatHarness, DecisionHarness };

// The final component of `path` read with "/" separators, ignoring trailing
// separators and "." components; none for an empty path, "/" alone, or a
// path whose last component is "..".
std::optional<std::string_view> file_name(std::string_view path);

// The role for argument zero (null when the argument list was empty): the
// harness roles only for a file name equal byte for byte to their name.
Role role_for(const char* argv0);

}  // namespace tovra::main
