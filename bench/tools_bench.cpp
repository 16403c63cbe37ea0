// The file tools against plain system calls doing the same reading, to see
// what running each file-system call on a blocking worker costs.
//
//   tools_bench SIDE PROJECT REPEAT
//
// SIDE is read_file or list_files (the tools, through their registry) or
// read_raw or list_raw (realpath, open, fstat, read, close of the same files;
// opendir, readdir and a sort of the same folder). PROJECT holds the files
// src/a/b/f0.txt ... f199.txt and the folder big/ that tools_bench.sh makes.
// Each side does its work REPEAT times and prints the seconds it took.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace {

constexpr int kFiles = 200;

std::string file_path(int i) { return "src/a/b/f" + std::to_string(i) + ".txt"; }

// What a plain reader does for one file; returns its size.
std::size_t read_raw(const std::string& project, const std::string& rel) {
  char canonical[PATH_MAX];
  if (::realpath((project + "/" + rel).c_str(), canonical) == nullptr) std::abort();
  const int fd = ::open(canonical, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) std::abort();
  struct stat st{};
  if (::fstat(fd, &st) != 0) std::abort();
  std::string text(std::size_t(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(fd, text.data() + got, text.size() - got)) > 0;) got += std::size_t(n);
  ::close(fd);
  return got;
}

std::size_t list_raw(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) std::abort();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  std::stable_sort(names.begin(), names.end());
  return names.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s read_file|read_raw|list_files|list_raw PROJECT REPEAT\n", argv[0]);
    return 2;
  }
  const std::string side = argv[1], project = argv[2];
  const int repeat = std::atoi(argv[3]);
  std::size_t seen = 0;
  try {
    const auto registry = tovra::tools::Workspace::register_tools(tovra::tools::Workspace::open(project));
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; ++r) {
      if (side == "read_file") {
        for (int i = 0; i < kFiles; ++i) {
          const auto out = registry.find("read_file")->call(tovra::json::Value{{"path", file_path(i)}});
          if (out.failed()) throw tovra::Error(*out.failure);
          seen += out.output["total_lines"].get<std::size_t>();
        }
      } else if (side == "read_raw") {
        for (int i = 0; i < kFiles; ++i) seen += read_raw(project, file_path(i));
      } else if (side == "list_files") {
        const auto out = registry.find("list_files")->call(tovra::json::Value{{"path", "big"}});
        if (out.failed()) throw tovra::Error(*out.failure);
        seen += out.output["total"].get<std::size_t>();
      } else if (side == "list_raw") {
        seen += list_raw(project + "/big");
      } else {
        std::fprintf(stderr, "unknown side %s\n", side.c_str());
        return 2;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
  } catch (const tovra::Error& e) {
    std::fprintf(stderr, "%s\n", e.full_text().c_str());
    return 1;
  }
  return seen == 0;
}
