// A download whose model folder goes away while the body streams (the path
// no longer reaches the disk, but the partial file on it is still removed,
// through the folder's open descriptor), or whose disk stops answering
// (calls held by common/file_faults.h): a cancel still ends it at once.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/error_of.h"
#include "common/file_faults.h"
#include "common/temp_dir.h"
#include "models_service/download.h"
#include "models_service/model_server.h"
#include "rt/task.h"
#include "support/sha256.h"

namespace {

namespace fs = std::filesystem;
namespace ms = tovra::models_service;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LostDisk, ThePartialFileIsRemovedFromADiskUnmountedMidDownload) {
  tovra::test::TempDir dir;
  const fs::path disk = dir / "disk";     // the external disk
  const fs::path folder = dir / "models";  // where it is mounted
  fs::create_directories(disk);
  fs::create_directories(folder);
  if (::mount(disk.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a folder: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    bool done = false;
    void now() {
      if (!done) ::umount2(at.c_str(), MNT_DETACH);
      done = true;
    }
    ~Unmount() { now(); }
  } unmount{folder};

  tovra::test::ModelServer server;
  const std::string body = tovra::test::model_bytes(300'000);
  server.put("model.gguf", body);
  const ms::DownloadTarget t{folder, "model.gguf", server.url("/stall/repo/model.gguf"), body.size(),
                             tovra::sha256_hex(body)};
  ms::DownloadSettings settings = server.settings();
  settings.idle_timeout = std::chrono::seconds(30);
  auto task = tovra::rt::spawn("install", [&] {
    return tovra::test::error_of([&] { ms::install_file(t, [](std::uint64_t, std::uint64_t, std::string_view) {}, settings); });
  });
  // Half the body is on the disk; then the disk goes away.
  const fs::path partial = disk / ".model.gguf.partial";
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::file_size(partial, ec) >= body.size() / 2 && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(partial));
  unmount.now();
  server.release();
  const std::string failure = task.join().get();
  EXPECT_EQ(failure, "Model download was interrupted. Check your connection and retry.");
  // Mounted again, the disk holds the locks and nothing else.
  EXPECT_EQ(names_in(disk), (std::vector<std::string>{".model.gguf.download.lock", ".tovra-storage-use.lock"}));
}

TEST(LostDisk, ACancelEndsADownloadWhoseDiskStopsAnsweringInTheFinalSync) {
  tovra::test::TempDir dir;
  tovra::test::ModelServer server;
  const std::string body = tovra::test::model_bytes(300'000);
  server.put("model.gguf", body);
  const ms::DownloadTarget t{dir / "models", "model.gguf", server.url("/ok/repo/model.gguf"), body.size(),
                             tovra::sha256_hex(body)};
  tovra::test::Stall stall(tovra::test::StallCall::fsync, tovra::test::is_partial_download);
  auto task = tovra::rt::spawn("install", [&] {
    ms::install_file(t, [](std::uint64_t, std::uint64_t, std::string_view) {}, server.settings());
  });
  ASSERT_TRUE(stall.wait_held());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(task.abort_and_join("cancelled").aborted());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Stopped where it stood: the sync is still held, nothing was published,
  // and the partial file is gone.
  EXPECT_EQ(stall.held(), 1);
  EXPECT_FALSE(stall.gave_up());
  EXPECT_EQ(names_in(dir / "models"), (std::vector<std::string>{".model.gguf.download.lock", ".tovra-storage-use.lock"}));
}

}  // namespace
