// Running the built executable under one of its names and collecting its
// streams separately.
#pragma once

#include <string>
#include <vector>

namespace tovra::test {

struct Exec {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs build/bin/`name` (argument zero is `name`) with `args`, writing
// `input` to its standard input and then closing it. `env` entries
// ("KEY=value") are added to the test's environment, replacing any
// inherited entry of the same name.
Exec exec_tovra(const std::string& name, const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& env = {});

}  // namespace tovra::test
