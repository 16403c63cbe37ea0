// Writes that accept nothing, for the download's partial file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "common/file_faults.h"
#include "models_service/download.h"
#include "models_service/model_server.h"
#include "rt/fd.h"
#include "support/sha256.h"

namespace {

namespace fs = std::filesystem;
namespace ms = tovra::models_service;
using tovra::test::error_of;
using tovra::test::TempDir;
using tovra::test::zero_writes;

// Limits the fault to files that is_partial_download accepts, so writes to other files go through
// as usual.
struct ZeroWrites : tovra::test::ZeroWrites {
  ZeroWrites() : tovra::test::ZeroWrites(tovra::test::is_partial_download) {}
};

TEST(ZeroWrite, IsAnErrorAtOnce) {
  TempDir dir;
  // The name matters, because the fault chooses its files by is_partial_download.
  tovra::rt::UniqueFd fd(::open((dir.path() / "x.partial").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ZeroWrites writes;
  EXPECT_EQ(error_of([&] { tovra::rt::write_all(fd.get(), "some bytes"); }), "failed to write whole buffer");
  // One attempt and no more: a loop that kept retrying a write of zero bytes would never end.
  EXPECT_EQ(zero_writes.load(), 1);
  // An empty buffer asks nothing of the system.
  EXPECT_EQ(error_of([&] { tovra::rt::write_all(fd.get(), ""); }), "");
  // Still 1, so the empty buffer made no write call at all.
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
  // Generous, so that the install ends by the write error and not by the idle limit.
  settings.idle_timeout = std::chrono::seconds(30);
  ZeroWrites writes;
  EXPECT_EQ(error_of([&] { ms::install_file(t, [](std::uint64_t, std::uint64_t, std::string_view) {}, settings); }),
            "failed to write whole buffer");
  EXPECT_EQ(zero_writes.load(), 1);
  // The folder is read only after the install has thrown, so the list shows what its cleanup left.
  // Directory order is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Neither the partial file nor model.gguf may remain, while both lock files stay.
  EXPECT_EQ(names, (std::vector<std::string>{".model.gguf.download.lock", ".tovra-storage-use.lock"}));
}

}  // namespace
