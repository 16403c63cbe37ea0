// Reading and writing whole files in a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace tovra::test {

// The bytes of the file at `path`, or "" if it cannot be opened. For
// fixtures, logs and outputs a test compares; never throws for a missing file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `path`, creating its folders and replacing the file.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// `n` bytes of noise, the same for the same `seed`: file contents no
// two tests (or seeds) share by chance.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

}  // namespace tovra::test
