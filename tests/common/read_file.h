// Reading a whole file in a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tovra::test {

// The bytes of the file at `path`, or "" if it cannot be opened. For
// fixtures, logs and outputs a test compares; never throws for a missing file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovra::test
