// Writes that accept nothing. No file system here does that, so this test
// program puts its own write() in front of the system's: while `zero` is
// set, a write to a descriptor open on a file whose name ends in ".partial"
// returns 0 (and fails with EIO after 1000 of them, so that a caller that
// keeps asking fails its test instead of spinning); every other write goes
// to the system unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "models_service/download.h"
#include "models_service/model_server.h"
#include "rt/fd.h"
#include "support/sha256.h"

namespace {

std::atomic<bool> zero{false};
std::atomic<int> zero_writes{0};

bool names_a_partial_file(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  const std::string_view name(target, n > 0 ? static_cast<size_t>(n) : 0);
  return name.ends_with(".partial");
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (zero.load() && names_a_partial_file(fd)) {
    if (++zero_writes > 1000) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  return ::syscall(SYS_write, fd, data, size);
}

namespace {

namespace fs = std::filesystem;
namespace ms = tovra::models_service;
using tovra::test::error_of;
using tovra::test::TempDir;

struct ZeroWrites {
  ZeroWrites() {
    zero_writes = 0;
    zero = true;
  }
  ~ZeroWrites() { zero = false; }
};

TEST(ZeroWrite, IsAnErrorAtOnce) {
  TempDir dir;
  tovra::rt::UniqueFd fd(::open((dir.path() / "x.partial").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ZeroWrites writes;
  EXPECT_EQ(error_of([&] { tovra::rt::write_all(fd.get(), "some bytes"); }), "failed to write whole buffer");
  EXPECT_EQ(zero_writes.load(), 1);
  // An empty buffer asks nothing of the system.
  EXPECT_EQ(error_of([&] { tovra::rt::write_all(fd.get(), ""); }), "");
  EXPECT_EQ(zero_writes.load(), 1);
}

TEST(ZeroWrite, EndsAnInstallWithOnlyItsLocksLeft) {
  tovra::test::ModelServer server;
  const std::string body = tovra::test::model_bytes(300'000);
  server.put("model.gguf", body);
  TempDir dir;
  const ms::DownloadTarget t{dir.path() / "models", "model.gguf", server.url("/ok/repo/model.gguf"), body.size(),
                             tovra::sha256_hex(body)};
  ms::DownloadSettings settings = server.settings();
  settings.idle_timeout = std::chrono::seconds(30);
  ZeroWrites writes;
  EXPECT_EQ(error_of([&] { ms::install_file(t, [](std::uint64_t, std::uint64_t, std::string_view) {}, settings); }),
            "failed to write whole buffer");
  EXPECT_EQ(zero_writes.load(), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".model.gguf.download.lock", ".tovra-storage-use.lock"}));
}

}  // namespace
