#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "common/error_of.h"
#include "common/processes.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "model_storage/locks.h"
#include "models_service/download.h"
#include "models_service/model_server.h"
#include "rt/cancel.h"
#include "rt/task.h"
#include "support/error.h"
#include "support/sha256.h"

namespace fs = std::filesystem;
using tovra::test::error_of;
using tovra::test::model_bytes;
using tovra::test::ModelServer;
using tovra::test::TempDir;
namespace ms = tovra::models_service;

namespace {

using Event = std::tuple<std::uint64_t, std::uint64_t, std::string>;

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ModelServer();
    server_->put("model.gguf", body());
  }
  static void TearDownTestSuite() { delete server_; }

  static const std::string& body() {
    static const std::string b = model_bytes(300'000);
    return b;
  }

  ms::DownloadTarget target(const std::string& mode) const {
    return {dir_.path() / "models", "model.gguf", server_->url("/" + mode + "/repo/model.gguf"), body().size(),
            tovra::sha256_hex(body())};
  }

  // Runs the install and returns its error message ("" on success).
  std::string install(const ms::DownloadTarget& t, const ms::DownloadSettings& settings = server_->settings()) {
    events_.clear();
    return error_of([&] {
      ms::install_file(
          t, [&](std::uint64_t d, std::uint64_t total, std::string_view s) { events_.emplace_back(d, total, s); },
          settings);
    });
  }

  // The server's settings with an idle limit that a loaded machine never
  // reaches, for tests of bodies rather than of timeouts.
  static ms::DownloadSettings patient() {
    ms::DownloadSettings s = server_->settings();
    s.idle_timeout = std::chrono::seconds(30);
    return s;
  }

  // A body larger than all the buffers a download holds at once.
  static const std::string& large_body() {
    static const std::string b = [] {
      std::string bytes = model_bytes(9 << 20, 7);
      server_->put("large.gguf", bytes);
      return bytes;
    }();
    return b;
  }

  ms::DownloadTarget large_target(const std::string& mode) const {
    return {dir_.path() / "models", "large.gguf", server_->url("/" + mode + "/repo/large.gguf"),
            large_body().size(), tovra::sha256_hex(large_body())};
  }

  // The names in the model folder.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "models", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline ModelServer* server_ = nullptr;
  TempDir dir_;
  std::vector<Event> events_;
};

const std::vector<std::string> kOnlyLocks = {".model.gguf.download.lock", ".tovra-storage-use.lock"};

TEST_F(Download, InstallsAVerifiedFileAndReportsEachStep) {
  for (const char* mode : {"ok", "chunked", "redirect"}) {
    SCOPED_TRACE(mode);
    TempDir fresh;
    std::swap(dir_, fresh);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(install(target(mode)), "");
    const bool within_report_interval = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150);
    EXPECT_EQ(tovra::test::read_file(dir_.path() / "models/model.gguf"), body());
    const std::uint64_t n = body().size();
    // A file that arrives within 150 ms has no timed report.
    if (within_report_interval) {
      EXPECT_EQ(events_, (std::vector<Event>{{0, n, "checking"}, {0, n, "downloading"}, {n, n, "checking"},
                                             {n, n, "ready"}}));
    }
    ASSERT_GE(events_.size(), 4u);
    EXPECT_EQ(events_.front(), Event(0, n, "checking"));
    EXPECT_EQ(events_[1], Event(0, n, "downloading"));
    EXPECT_EQ(events_[events_.size() - 2], Event(n, n, "checking"));
    EXPECT_EQ(events_.back(), Event(n, n, "ready"));
    std::vector<std::string> expected = {".model.gguf.download.lock", ".tovra-storage-use.lock", "model.gguf"};
    EXPECT_EQ(files(), expected);
  }
}

TEST_F(Download, EveryFaultLeavesNothingPublishedAndSaysWhatHappened) {
  const std::string verification =
      "Model download failed size or SHA-256 verification. Retry to download a fresh copy.";
  struct Case {
    std::string mode;
    std::string message;
  } cases[] = {
      {"short", verification},
      {"long", "Model download exceeded its expected size."},
      {"lengthoff", "Model download has an unexpected size. No model was installed."},
      {"cut", "Model download was interrupted. Check your connection and retry."},
      {"stall", "Model download was interrupted. Check your connection and retry."},
      {"to-http", "Model download could not connect. Check your connection and retry."},
      {"status/404", "Model download returned HTTP 404. Retry later."},
      {"status/500", "Model download returned HTTP 500. Retry later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ms::DownloadTarget t = target(c.mode);
    if (c.mode.starts_with("status")) t.url = server_->url("/" + c.mode);
    EXPECT_EQ(install(t), c.message);
    EXPECT_EQ(files(), kOnlyLocks);
    EXPECT_NE(events_.back(), Event(body().size(), body().size(), "ready"));
  }
  // A body of the right size with another digest.
  ms::DownloadTarget wrong = target("ok");
  wrong.sha256 = tovra::sha256_hex("something else");
  EXPECT_EQ(install(wrong), verification);
  EXPECT_EQ(files(), kOnlyLocks);
  // The digest is compared exactly: upper-case hexadecimal never matches.
  ms::DownloadTarget upper = target("ok");
  for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(install(upper), verification);
  // A closed port: nothing answers.
  ms::DownloadTarget refused = target("ok");
  refused.url = "https://127.0.0.1:1/ok/model.gguf";
  EXPECT_EQ(install(refused), "Model download could not connect. Check your connection and retry.");
  EXPECT_EQ(files(), kOnlyLocks);
}

TEST_F(Download, AFailureOnTheFirstChunkShowsCheckingAndDownloadingFirst) {
  EXPECT_EQ(install(target("long")), "Model download exceeded its expected size.");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], Event(0, body().size(), "checking"));
  EXPECT_EQ(events_[1], Event(0, body().size(), "downloading"));
}

TEST_F(Download, APresentFileIsReadyAtOnceWithoutRequestOrLock) {
  fs::create_directories(dir_.path() / "models");
  { std::ofstream(dir_.path() / "models/model.gguf") << "anything"; }
  const int before = server_->requests();
  ASSERT_EQ(install(target("ok")), "");
  const std::uint64_t n = body().size();
  EXPECT_EQ(events_, (std::vector<Event>{{0, n, "checking"}, {n, n, "ready"}}));
  EXPECT_EQ(server_->requests(), before);
  EXPECT_EQ(files(), std::vector<std::string>{"model.gguf"});
}

TEST_F(Download, ALeftoverPartialFileIsStartedAfresh) {
  fs::create_directories(dir_.path() / "models");
  { std::ofstream(dir_.path() / "models/.model.gguf.partial") << std::string(500'000, 'z'); }
  ASSERT_EQ(install(target("ok")), "");
  EXPECT_EQ(tovra::test::read_file(dir_.path() / "models/model.gguf"), body());
  EXPECT_FALSE(fs::exists(dir_.path() / "models/.model.gguf.partial"));
}

TEST_F(Download, DownloadingReportsAreThrottled) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(install(target("slow")), "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::vector<std::uint64_t> timed;
  for (size_t i = 2; i + 2 < events_.size(); ++i) {
    EXPECT_EQ(std::get<2>(events_[i]), "downloading");
    timed.push_back(std::get<0>(events_[i]));
  }
  EXPECT_TRUE(std::is_sorted(timed.begin(), timed.end()));
  EXPECT_LE(timed.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(150)) + 1);
}

TEST_F(Download, APieceIsReportedRightAfterItIsWrittenAndNothingBetweenPieces) {
  // Pieces end at 64, 128, 192, 256 KiB and the body's end. The second and
  // fourth come 400 ms and 1 s after the one before, so each is reported as
  // it is written (the link may split a piece: as its first part is); the
  // server waits for those reports before sending more, so a piece reported
  // only when the next arrives would hold it up. The first, third and last
  // come within 150 ms of the start or of a report, and nothing is reported
  // while the link is silent.
  const int late = server_->late();
  events_.clear();
  ms::install_file(
      target("paced"),
      [&](std::uint64_t d, std::uint64_t total, std::string_view s) {
        events_.emplace_back(d, total, s);
        if (s == "downloading") server_->reported(d);
      },
      patient());
  EXPECT_EQ(server_->late(), late);
  const std::uint64_t n = body().size(), piece = 64 * 1024;
  ASSERT_EQ(events_.size(), 6u) << ::testing::PrintToString(events_);
  EXPECT_EQ(events_[0], Event(0, n, "checking"));
  EXPECT_EQ(events_[1], Event(0, n, "downloading"));
  EXPECT_EQ(std::get<2>(events_[2]), "downloading");
  EXPECT_GT(std::get<0>(events_[2]), piece);
  EXPECT_LE(std::get<0>(events_[2]), 2 * piece);
  EXPECT_EQ(std::get<2>(events_[3]), "downloading");
  EXPECT_GT(std::get<0>(events_[3]), 3 * piece);
  EXPECT_LE(std::get<0>(events_[3]), 4 * piece);
  EXPECT_EQ(events_[4], Event(n, n, "checking"));
  EXPECT_EQ(events_[5], Event(n, n, "ready"));
}

TEST_F(Download, AFailedWriteEndsTheInstallWhileTheLinkIsSilent) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Half the body, then nothing until long after the install must have
  // ended: neither more bytes nor the idle limit may be what ends it.
  server_->put("silent.gguf", body());
  ms::DownloadTarget t = target("stall");
  t.file = "silent.gguf";
  t.url = server_->url("/stall/repo/silent.gguf");
  fs::create_directories(t.folder);
  fs::create_symlink("/dev/full", t.folder / ".silent.gguf.partial");
  EXPECT_EQ(install(t, patient()), tovra::os_error_text(ENOSPC));
  EXPECT_EQ(server_->stalls_ended("silent.gguf"), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{".silent.gguf.download.lock", ".tovra-storage-use.lock"}));
}

TEST_F(Download, ASecondInstallOfTheSameFileFailsAtOnceWhileTheFirstRuns) {
  // Holding the download lock stands for another installer in progress.
  fs::create_directories(dir_.path() / "models");
  auto other = tovra::paths::FileLock::try_acquire(dir_.path() / "models/.model.gguf.download.lock",
                                                   tovra::paths::FileLock::Mode::Exclusive);
  ASSERT_TRUE(other);
  EXPECT_EQ(install(target("ok")),
            "This model is being installed in another window. Retry when that download finishes.");
  // A storage move holding the use lock exclusively refuses the download too.
  other.reset();
  auto move = tovra::model_storage::lock(dir_.path() / "models/.tovra-storage-use.lock",
                                         tovra::model_storage::LockMode::Exclusive);
  EXPECT_EQ(install(target("ok")), std::string(tovra::model_storage::kInUse));
}

TEST_F(Download, AnUncreatableFolderNamesTheFolder) {
  { std::ofstream(dir_.path() / "file") << "x"; }
  ms::DownloadTarget t = target("ok");
  t.folder = dir_.path() / "file/models";
  EXPECT_EQ(install(t), "Could not create model storage at " + t.folder.string() +
                            ". Create this directory and grant your account write access.");
}

TEST_F(Download, CancellingDuringTheBodyLeavesOnlyTheLocks) {
  ms::DownloadTarget t = target("stall");
  auto task = tovra::rt::spawn("install", [&] {
    ms::install_file(t, [](std::uint64_t, std::uint64_t, std::string_view) {}, patient());
  });
  // Wait until the partial file holds the first half.
  const fs::path partial = dir_.path() / "models/.model.gguf.partial";
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::file_size(partial, ec) >= body().size() / 2 && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto outcome = task.abort_and_join("cancelled");
  EXPECT_TRUE(outcome.aborted());
  EXPECT_EQ(files(), kOnlyLocks);
  // The locks were released: a new install can take them.
  EXPECT_TRUE(tovra::paths::FileLock::try_acquire(dir_.path() / "models/.model.gguf.download.lock",
                                                  tovra::paths::FileLock::Mode::Exclusive));
}

}  // namespace

namespace {

// Descriptors of this process open on a file whose name contains `name`.
int open_descriptors_of(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec).string().find(name) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(Download, LargeBodiesInPiecesOfAnySizeArriveWholeAndVerified) {
  const std::uint64_t n = large_body().size();
  for (const char* mode : {"ok", "chunked", "pieces"}) {
    SCOPED_TRACE(mode);
    TempDir fresh;
    std::swap(dir_, fresh);
    ASSERT_EQ(install(large_target(mode), patient()), "");
    EXPECT_TRUE(tovra::test::read_file(dir_.path() / "models/large.gguf") == large_body());
    ASSERT_GE(events_.size(), 4u);
    EXPECT_EQ(events_[1], Event(0, n, "downloading"));
    EXPECT_EQ(events_[events_.size() - 2], Event(n, n, "checking"));
    EXPECT_EQ(events_.back(), Event(n, n, "ready"));
    for (size_t i = 2; i + 2 < events_.size(); ++i) {
      EXPECT_EQ(std::get<2>(events_[i]), "downloading");
      EXPECT_LE(std::get<0>(events_[i - 1]), std::get<0>(events_[i]));
      EXPECT_LE(std::get<0>(events_[i]), n);
    }
  }
  // One byte too many after all of it, or ten missing, in the same sizes.
  struct Case {
    const char* mode;
    std::string message;
  } faults[] = {
      {"long", "Model download exceeded its expected size."},
      {"short", "Model download failed size or SHA-256 verification. Retry to download a fresh copy."},
  };
  for (const Case& c : faults) {
    SCOPED_TRACE(c.mode);
    TempDir fresh;
    std::swap(dir_, fresh);
    EXPECT_EQ(install(large_target(c.mode), patient()), c.message);
    EXPECT_EQ(files(), (std::vector<std::string>{".large.gguf.download.lock", ".tovra-storage-use.lock"}));
  }
  // A body twice too long, without a length, fails once it passes the
  // size, and nothing past the size was reported.
  TempDir fresh;
  std::swap(dir_, fresh);
  ms::DownloadTarget half = large_target("chunked");
  half.size = n / 2;
  EXPECT_EQ(install(half, patient()), "Model download exceeded its expected size.");
  EXPECT_LE(std::get<0>(events_.back()), n / 2);
}

TEST_F(Download, AFailedWriteSaysWhatTheSystemSaidAndLeavesOnlyTheLocks) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The partial file is opened through a link left in its place, so every
  // write fails as on a full disk.
  for (const char* mode : {"ok", "pieces", "stall"}) {
    SCOPED_TRACE(mode);
    TempDir fresh;
    std::swap(dir_, fresh);
    const ms::DownloadTarget t = std::string(mode) == "ok" ? target(mode) : large_target(mode);
    fs::create_directories(t.folder);
    fs::create_symlink("/dev/full", t.folder / ("." + t.file + ".partial"));
    EXPECT_EQ(install(t), tovra::os_error_text(ENOSPC));
    EXPECT_EQ(files(), (std::vector<std::string>{"." + t.file + ".download.lock", ".tovra-storage-use.lock"}));
    // The failed write's job lets go of its copy of the file on its worker,
    // which may be a moment after the install has said what failed.
    EXPECT_TRUE(tovra::test::eventually([] { return open_descriptors_of("/dev/full") == 0; }, std::chrono::seconds(2)));
  }
}

TEST_F(Download, CancellingMidStreamStopsTheWriterBeforeThePartialFileGoes) {
  for (const char* mode : {"slow", "stall"}) {
    SCOPED_TRACE(mode);
    TempDir fresh;
    std::swap(dir_, fresh);
    ms::DownloadTarget t = large_target(mode);
    auto task = tovra::rt::spawn("install", [&] {
      ms::install_file(t, [](std::uint64_t, std::uint64_t, std::string_view) {}, patient());
    });
    // Wait until the partial file holds a few buffers' worth, while more is
    // still arriving (slow) or not (stall).
    const fs::path partial = dir_.path() / "models/.large.gguf.partial";
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::file_size(partial, ec) >= (3u << 20) && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto outcome = task.abort_and_join("cancelled");
    EXPECT_TRUE(outcome.aborted());
    EXPECT_EQ(files(), (std::vector<std::string>{".large.gguf.download.lock", ".tovra-storage-use.lock"}));
    // Closed only once nothing writes to it any more.
    EXPECT_EQ(open_descriptors_of(".large.gguf.partial"), 0);
  }
}

}  // namespace
