// The tools' temporary files (".tmp" and six letters) left in a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovra::test {

// The names in `dir` that begin with ".tmp", in the order the file system
// gives them.
inline std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace tovra::test
