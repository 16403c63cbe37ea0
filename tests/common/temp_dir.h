// A temporary folder that lives as long as its owner, for tests that need
// files, sockets or a private HOME.
#pragma once

#include <filesystem>

namespace tovra::test {

class TempDir {
 public:
  // Creates a fresh, empty folder (mode 0700) under $TMPDIR or /tmp.
  // Throws std::runtime_error if it cannot be made.
  TempDir();
  // Removes the folder and everything under it; errors are ignored.
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, for convenience.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovra::test
