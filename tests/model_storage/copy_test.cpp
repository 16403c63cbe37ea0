// Verification of model files and the verified copy into another folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/error_of.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "model_storage/copy.h"
#include "rt/cancel.h"
#include "support/sha256.h"

namespace fs = std::filesystem;
namespace st = tovra::model_storage;
using tovra::json::Value;
using tovra::test::error_of;
using tovra::test::read_file;
using tovra::test::TempDir;
using tovra::test::random_bytes;
using tovra::test::write_file;

namespace {

// The outer message for every kind of conflict in the target. What exactly was wrong with the file
// there is kept separately, as the first of the error's causes.
const std::string kDifferent =
    "A different or incomplete model already exists in the selected folder. Choose another folder; nothing was "
    "overwritten.";

// The digest and size come from the bytes passed in, not from a file on disk, so a test can write
// something else under the name and get a mismatch.
st::Artifact artifact_of(const std::string& file, const std::string& bytes) {
  return {"m", file, tovra::sha256_hex(bytes), bytes.size()};
}

// Names in `folder` that a copy may leave behind.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  // Looks at the folder's own entries only, without descending, and throws if the folder does not
  // exist.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().native().ends_with(".tovra-move.partial")) names.push_back(e.path().filename());
  return names;
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  st::MoveEvents sink() {
    // Events pile up in events_ over all the calls of one test, in the order they were sent. The
    // callback holds `this`, so it must not outlive the fixture.
    return [this](Value e) { events_.push_back(std::move(e)); };
  }
  // Must stay declared before src_ and dst_: members are initialised in declaration order, and
  // both paths are built from it.
  TempDir dir_;
  const fs::path src_ = dir_ / "from", dst_ = dir_ / "to";
  std::vector<Value> events_;
};

TEST_F(Copy, StreamsInMebibyteChunksWithOneEventEach) {
  // Two and a half mebibytes: two full chunks of 1,048,576 bytes and a last one of 524,288, so a
  // partly filled chunk is covered too.
  const std::string bytes = random_bytes(2'621'440, 1);
  write_file(src_ / "m.gguf", bytes);
  const st::Artifact a = artifact_of("m.gguf", bytes);
  // 1000 is the count already completed before this file and 9,000,000 the total over all files.
  // Events count on from the first, ending at 1000 + 2,621,440 = 2,622,440, and repeat the second
  // unchanged.
  st::copy_verified(src_, dst_, a, 1000, 9'000'000, sink());
  EXPECT_EQ(read_file(dst_ / "m.gguf"), bytes);
  EXPECT_EQ(read_file(src_ / "m.gguf"), bytes);
  EXPECT_TRUE(leftovers(dst_).empty());
  const std::vector<Value> expected = {st::move_event(1000, 9'000'000, "Verifying m.gguf"),
                                       st::move_event(1000 + 1'048'576, 9'000'000, "m.gguf"),
                                       st::move_event(1000 + 2'097'152, 9'000'000, "m.gguf"),
                                       st::move_event(1000 + 2'621'440, 9'000'000, "m.gguf")};
  EXPECT_EQ(events_, expected);
  // Pins the serialised form as well, with its key names and their order, which comparing two
  // values built by move_event would not.
  EXPECT_EQ(events_[0].dump(), R"({"type":"progress","completed":1000,"total":9000000,"file":"Verifying m.gguf"})");
}

TEST_F(Copy, ACorrectFileInPlaceIsKeptUnwritten) {
  const std::string bytes = random_bytes(5000, 2);
  write_file(src_ / "m.gguf", bytes);
  write_file(dst_ / "m.gguf", bytes);
  struct stat before{};
  ::stat((dst_ / "m.gguf").c_str(), &before);
  st::copy_verified(src_, dst_, artifact_of("m.gguf", bytes), 0, 5000, sink());
  struct stat after{};
  ::stat((dst_ / "m.gguf").c_str(), &after);
  // A new file renamed over the old one would show as another inode, a rewrite in place as another
  // modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The kept file is not counted as progress: the one event still says 0 of 5000.
  EXPECT_EQ(events_, std::vector<Value>{st::move_event(0, 5000, "Verifying m.gguf")});
}

TEST_F(Copy, AnEmptyModelIsCopiedWithoutChunkEvents) {
  write_file(src_ / "e.json", "");
  st::copy_verified(src_, dst_, artifact_of("e.json", ""), 7, 7, sink());
  EXPECT_TRUE(fs::is_regular_file(dst_ / "e.json"));
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(Copy, FaultySourcesAreRefusedBeforeAnythingIsWritten) {
  const std::string bytes = random_bytes(3000, 3);
  const st::Artifact good = artifact_of("m.gguf", bytes);
  st::Artifact upper = good;
  // Only the letters a to f change, so this is the same digest in another spelling. It must still
  // be refused, as digests are compared case-sensitively.
  for (char& c : upper.sha256) c = char(std::toupper(c));
  st::Artifact longer = good, shorter = good;
  // The file stays at 3000 bytes while the artifacts claim 3001 and 2999. The error expected for
  // both is the one about size, not the one about the digest.
  longer.size += 1;
  shorter.size -= 1;
  st::Artifact flipped = good;
  std::string corrupt = bytes;
  // The length stays 3000, so only the digest can reveal the change. The artifact used with these
  // bytes still describes the intact ones.
  corrupt[1234] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    st::Artifact artifact;
    std::string error;
  } cases[] = {
      {"a link", [&] { write_file(dir_ / "real", bytes), fs::create_symlink(dir_ / "real", src_ / "m.gguf"); }, good,
       "Model is not a regular file: m.gguf"},
      {"a folder", [&] { fs::create_directory(src_ / "m.gguf"); }, good, "Model is not a regular file: m.gguf"},
      {"one byte short", [&] { write_file(src_ / "m.gguf", bytes); }, longer,
       "Model file size does not match: m.gguf. The original has been kept."},
      {"one byte long", [&] { write_file(src_ / "m.gguf", bytes); }, shorter,
       "Model file size does not match: m.gguf. The original has been kept."},
      {"digest in capitals", [&] { write_file(src_ / "m.gguf", bytes); }, upper,
       "Model verification failed: m.gguf. The original has been kept."},
      {"one bit flipped", [&] { write_file(src_ / "m.gguf", corrupt); }, flipped,
       "Model verification failed: m.gguf. The original has been kept."},
      {"missing", [] {}, good, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing src_ deletes a link in it but not the file it points to, so "real" goes separately.
    // Removing a name that does not exist is no error.
    fs::remove_all(src_), fs::remove_all(dst_), fs::remove(dir_ / "real");
    fs::create_directories(src_), fs::create_directories(dst_);
    c.prepare();
    EXPECT_EQ(error_of([&] { st::copy_verified(src_, dst_, c.artifact, 0, 1, [](Value) {}); }), c.error);
    // Stricter than looking for leftovers: neither the model nor a partial file of any name may be
    // there.
    EXPECT_TRUE(fs::is_empty(dst_));
  }
}

TEST_F(Copy, AnythingElseOfTheNameInTheTargetStopsTheCopyAndStays) {
  const std::string bytes = random_bytes(3000, 4);
  write_file(src_ / "m.gguf", bytes);
  write_file(dir_ / "elsewhere", bytes);  // a link to a correct copy is still a link
  const st::Artifact a = artifact_of("m.gguf", bytes);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string cause;
  } cases[] = {
      {"other bytes", [&] { write_file(dst_ / "m.gguf", random_bytes(3000, 5)); },
       "Model verification failed: m.gguf. The original has been kept."},
      {"a short copy", [&] { write_file(dst_ / "m.gguf", bytes.substr(0, 2999)); },
       "Model file size does not match: m.gguf. The original has been kept."},
      {"a link", [&] { fs::create_symlink(dir_ / "elsewhere", dst_ / "m.gguf"); },
       "Model is not a regular file: m.gguf"},
      {"a folder", [&] { fs::create_directory(dst_ / "m.gguf"); }, "Model is not a regular file: m.gguf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst_);
    fs::create_directories(dst_);
    c.prepare();
    // Caught by hand because the causes are checked as well as the message.
    try {
      st::copy_verified(src_, dst_, a, 0, 1, sink());
      ADD_FAILURE() << "copied";
    } catch (const tovra::Error& e) {
      EXPECT_EQ(e.message(), kDifferent);
      // Stops the test here if there are no causes, since the next line reads the first one.
      ASSERT_FALSE(e.causes().empty());
      EXPECT_EQ(e.causes()[0], c.cause);
    }
    EXPECT_TRUE(leftovers(dst_).empty());
    // symlink_status does not follow links, so in the link case it is the link itself that must
    // still be there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dst_ / "m.gguf")));
  }
  EXPECT_EQ(read_file(src_ / "m.gguf"), bytes);
}

TEST_F(Copy, WriteFailuresAndAPublishRaceLeaveNoCopyTarget) {
  const std::string bytes = random_bytes(1'500'000, 6);
  write_file(src_ / "m.gguf", bytes);
  const st::Artifact a = artifact_of("m.gguf", bytes);
  // Stands in for write(2) and fails as it does on a full disk, with -1 and errno set.
  auto full = [](int, const char*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(error_of([&] { st::copy_verified(src_, dst_, a, 0, 1, sink(), full); }),
            "No space left on device (os error 28)");
  EXPECT_TRUE(fs::is_empty(dst_));
  // A write that takes no bytes and reports no error must end the copy; retrying it would loop
  // forever.
  auto stuck = [](int, const char*, std::size_t) -> ssize_t { return 0; };
  EXPECT_EQ(error_of([&] { st::copy_verified(src_, dst_, a, 0, 1, sink(), stuck); }), "failed to write whole buffer");
  EXPECT_TRUE(fs::is_empty(dst_));

  // Another writer puts a file of the name in place while the copy runs.
  bool raced = false;
  // The rival file appears at the first write, after the target was found free and before the copy
  // is published. Later calls only pass the data on, so "theirs" is written once.
  auto racing = [&](int fd, const char* data, std::size_t n) -> ssize_t {
    if (!raced) write_file(dst_ / "m.gguf", "theirs"), raced = true;
    return ::write(fd, data, n);
  };
  try {
    st::copy_verified(src_, dst_, a, 0, 1, sink(), racing);
    ADD_FAILURE() << "published";
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(), "Could not publish the copied model; the original is unchanged.");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"File exists (os error 17)"});
  }
  EXPECT_EQ(read_file(dst_ / "m.gguf"), "theirs");
  // The folder now holds the rival's file, so it cannot be checked for being empty as above.
  EXPECT_TRUE(leftovers(dst_).empty());
}

TEST_F(Copy, AbandoningTheCallDuringTheCopyRemovesTheCopyTarget) {
  // Four chunks, the last of 354,272 bytes, so most of the copy is still to come when the first
  // one is reported.
  const std::string bytes = random_bytes(3'500'000, 7);
  write_file(src_ / "m.gguf", bytes);
  tovra::rt::CancelScope scope;
  bool cancelled = false;
  auto stop_after_first_chunk = [&](Value e) {
    // The earlier event names "Verifying m.gguf" and does not match, so the cancel comes only once
    // data has been written and the partial file exists.
    if (e["file"] == "m.gguf") {
      EXPECT_EQ(leftovers(dst_).size(), 1u);
      scope.token().cancel("stop");
    }
  };
  try {
    st::copy_verified(src_, dst_, artifact_of("m.gguf", bytes), 0, 1, stop_after_first_chunk);
  } catch (const tovra::rt::Cancelled& c) {
    // Stays false if the copy runs to its end or stops for another reason, which the check below
    // then reports.
    cancelled = c.reason == "stop";
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(fs::is_empty(dst_));
  EXPECT_EQ(read_file(src_ / "m.gguf"), bytes);
}

}  // namespace
