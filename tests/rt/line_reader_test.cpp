/*
 * Checks that lines come whole and bounded out of a buffered byte stream, and that standard input
 * is released properly after private use. A BufReader owns a source (a pipe, a file, descriptor 0
 * or a scripted list of chunks) and the read functions draw on its buffer, so bytes left by one
 * call are there for the next. Most tests turn each answer into text through one helper and
 * compare it with a table or a computed list. Reads that could block run under a cancel scope with
 * a deadline or are timed, and the tests on descriptor 0 restore it afterwards.
 */
#include "rt/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "rt/cancel.h"
#include "rt/test_pipe.h"
#include "support/error.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
namespace hc = tovra::harness_client;
using rt::Clock;
using tovra::test::Pipe;

namespace {

// Delivers scripted chunks, one per read, and counts the reads.
class ScriptedSource : public hc::ByteSource {
 public:
  // The event is set once and not cleared, so fd() polls as ready even after the script has run
  // out, and a reader that waits before it reads goes straight on to read().
  explicit ScriptedSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) { always_ready_.set(); }
  size_t read(std::span<char> buf) override {
    // Calls that return 0 for the end are counted too.
    ++reads;
    while (next_ < chunks_.size() && chunks_[next_].size() == offset_) ++next_, offset_ = 0;
    if (next_ == chunks_.size()) return 0;
    // One read stays within one chunk, and a chunk larger than the buffer is spread over several:
    // 150 bytes into a 40-byte buffer come as 40, 40, 40 and 30.
    size_t n = std::min(buf.size(), chunks_[next_].size() - offset_);
    std::copy_n(chunks_[next_].data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }
  int fd() const noexcept override { return always_ready_.fd(); }
  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0, offset_ = 0;
  rt::Event always_ready_;
};

// mkstemp replaces the X's in place, so the returned path is the file's real name. The caller
// opens the file anew, from its start, and removes it.
std::string temp_file(const std::string& content) {
  char path[] = "/tmp/tovra-line-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

// The reader's answer as text: the line, "<none>", or "error: message".
std::string outcome(hc::BufReader& reader, size_t limit) {
  // End of input and failures become plain strings, so a table or a vector can hold the expected
  // answers beside ordinary lines.
  try {
    auto line = hc::read_line(reader, limit);
    return line ? *line : "<none>";
  } catch (const tovra::Error& e) {
    return "error: " + e.message();
  }
}

const std::string kTooLong = "error: Protocol line exceeded its size limit.";
const std::string kIncomplete = "error: Protocol ended in an incomplete line.";

struct Case {
  const char* name;
  std::string input;
  // The regular-file test ignores this: a file simply ends after its bytes.
  bool writer_stays_open;  // for pipes: the writer neither closes nor sends more
  std::string expected;
};

// The limit of 10 includes the newline: nine characters and a newline make 10 and pass, ten and a
// newline make 11 and fail. Exactly ten bytes and then the end is an incomplete line, not an
// oversized one. Eleven bytes are refused without waiting for a newline, which the open pipe would
// not deliver.
const std::vector<Case> kBound10 = {
    {"nine chars and newline", "123456789\n", false, "123456789\n"},
    {"ten chars and newline", "1234567890\n", false, kTooLong},
    {"eleven chars, no newline yet", "12345678901", true, kTooLong},
    {"ten chars then end", "1234567890", false, kIncomplete},
    {"empty input", "", false, "<none>"},
    {"abc then end", "abc", false, kIncomplete},
    {"only a newline", "\n", false, "\n"},
    {"carriage return kept", "ab\r\n", false, "ab\r\n"},
    {"invalid byte", "\xFF\n", false, "error: invalid utf-8 sequence of 1 bytes from index 0"},
    {"cut sequence", "a\xE2\x82\n", false, "error: invalid utf-8 sequence of 2 bytes from index 1"},
    {"multibyte text", "h\xC3\xA9llo\n", false, "h\xC3\xA9llo\n"},
};

}  // namespace

TEST(ReadLine, BoundsAndMessagesOnAPipe) {
  for (const auto& c : kBound10) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // The inputs are a few bytes, so they fit in the pipe and this write needs no reader yet.
    ASSERT_EQ(write(p.write_end.get(), c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    if (!c.writer_stays_open) p.write_end.reset();
    hc::BufReader reader(std::make_unique<hc::FdSource>(std::move(p.read_end)));
    rt::CancelScope limit(Clock::now() + 5s, "test limit");  // a wrong wait fails, not hangs
    EXPECT_EQ(outcome(reader, 10), c.expected);
  }
}

TEST(ReadLine, BoundsAndMessagesOnARegularFile) {
  for (const auto& c : kBound10) {
    SCOPED_TRACE(c.name);
    auto path = temp_file(c.input);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The open descriptor keeps the content readable after the name is gone, so nothing is left in
    // /tmp even when an expectation fails.
    unlink(path.c_str());
    hc::BufReader reader(std::make_unique<hc::FdSource>(rt::UniqueFd(fd)));
    EXPECT_EQ(outcome(reader, 10), c.expected);
  }
}

TEST(ReadLine, DevNullGivesNoLine) {
  hc::BufReader reader(std::make_unique<hc::FdSource>(rt::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC))));
  EXPECT_EQ(outcome(reader, 10), "<none>");
  EXPECT_EQ(reader.read_byte(), std::nullopt);
}

TEST(ReadLine, TwoLinesInOneReadNeedOneRead) {
  // The reader owns the source; this raw pointer only serves to look at the counter and is valid
  // while the reader lives.
  auto* source = new ScriptedSource({"first\nsecond\n"});
  hc::BufReader reader{std::unique_ptr<hc::ByteSource>(source)};
  EXPECT_EQ(hc::read_line(reader, 100), "first\n");
  EXPECT_EQ(hc::read_line(reader, 100), "second\n");
  // Checked before the third read_line, which has to go back to the source to find the end.
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(hc::read_line(reader, 100), std::nullopt);
}

// The nine bytes exceed the limit of 4, and the failed call consumes none of them, not even the
// first four.
TEST(ReadLine, OversizedLineLeavesItsBytesBuffered) {
  hc::BufReader reader{std::make_unique<ScriptedSource>(std::vector<std::string>{"abcdefgh\n"})};
  EXPECT_THROW(hc::read_line(reader, 4), tovra::Error);
  EXPECT_EQ(reader.buffered(), "abcdefgh\n");
}

TEST(ReadLine, LargeBoundsAcrossManyRefills) {
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const size_t bound = 3'000'000;
    Pipe p;
    // With extra 0 the line and its newline are exactly 3,000,000 bytes, the bound; with extra 1
    // they are one byte over.
    std::string line(bound - 1 + extra, 'x');
    line += '\n';
    signal(SIGPIPE, SIG_IGN);  // as the program does from start-up
    // The line is larger than a pipe holds, so writing it on the test's own thread would block
    // before any read began. The thread owns the write end.
    std::thread writer([&, fd = std::move(p.write_end)] {
      try {
        rt::write_all(fd.get(), line);
      } catch (const tovra::Error&) {
        // the reader gave up on the line and closed its end
      }
    });
    hc::BufReader reader(std::make_unique<hc::FdSource>(std::move(p.read_end)));
    rt::CancelScope limit(Clock::now() + 10s, "test limit");
    if (extra == 0)
      EXPECT_EQ(hc::read_line(reader, bound), line);
    else
      EXPECT_EQ(outcome(reader, bound), kTooLong);
    // Release the writer, which may be blocked on a full pipe.
    reader = hc::BufReader(std::make_unique<ScriptedSource>(std::vector<std::string>{}));
    writer.join();
  }
}

// The deadline strikes after "hel" has arrived without a newline. Those bytes must stay with the
// reader, so that the later "lo\n" completes the same line. The inner block ends the scope, so its
// expired deadline does not stop the second read.
TEST(ReadLine, CancelledReadKeepsTheCollectedPart) {
  Pipe p;
  ASSERT_EQ(write(p.write_end.get(), "hel", 3), 3);
  hc::BufReader reader(std::make_unique<hc::FdSource>(std::move(p.read_end)));
  {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    auto start = Clock::now();
    EXPECT_THROW(hc::read_line(reader, 100), rt::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  ASSERT_EQ(write(p.write_end.get(), "lo\n", 3), 3);
  EXPECT_EQ(hc::read_line(reader, 100), "hello\n");
}

TEST(ReadLine, TryReadLineNeverWaits) {
  Pipe p;
  hc::BufReader reader(std::make_unique<hc::FdSource>(std::move(p.read_end)));
  // Pending covers both an empty pipe and, below, a line begun but not finished; the part already
  // read is kept for the next attempt.
  EXPECT_EQ(hc::try_read_line(reader, 100).kind, hc::LineAttempt::pending);
  ASSERT_EQ(write(p.write_end.get(), "par", 3), 3);
  EXPECT_EQ(hc::try_read_line(reader, 100).kind, hc::LineAttempt::pending);
  ASSERT_EQ(write(p.write_end.get(), "t\nX", 3), 3);
  auto got = hc::try_read_line(reader, 100);
  ASSERT_EQ(got.kind, hc::LineAttempt::line);
  EXPECT_EQ(got.text, "part\n");
  // The byte behind the line is buffered: the reader is ready at once.
  auto ready_source = reader.ready_source();
  EXPECT_EQ(rt::select(std::span(&ready_source, 1)).size(), 1u);
  EXPECT_EQ(reader.read_byte(), 'X');
  // With the buffer empty and the writer gone the answer changes from pending to end.
  p.write_end.reset();
  EXPECT_EQ(hc::try_read_line(reader, 100).kind, hc::LineAttempt::end);
}

TEST(ReadLine, RandomChunksAndLengthsAroundTheBound) {
  // The fixed seed makes a failing round repeat on the next run; the trace gives its number.
  std::mt19937 rng(12345);
  const size_t bound = 64;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Lines from 1 to bound + 3 bytes (newline included); sometimes an
    // unfinished tail.
    std::vector<std::string> lines;
    std::string stream;
    int count = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < count; ++i) {
      // 60 to 66 bytes with the newline, so lines fall on both sides of the bound of 64; about one
      // in four is redrawn from 1 to 64.
      size_t len = std::uniform_int_distribution<size_t>(bound - 4, bound + 2)(rng);
      if (rng() % 4 == 0) len = std::uniform_int_distribution<size_t>(1, bound)(rng);
      std::string line;
      while (line.size() + 1 < len) {
        // Two more bytes are added only if the newline still fits after them, so the line comes
        // out at exactly len bytes.
        if (rng() % 5 == 0 && line.size() + 3 < len)
          line += "\xC3\xA9";  // two-byte character
        else
          line += static_cast<char>('a' + rng() % 26);
      }
      line += '\n';
      lines.push_back(line);
      stream += line;
    }
    bool tail = rng() % 3 == 0;
    if (tail) stream += "tail";

    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size();) {
      // A chunk may hold several lines or cut one anywhere, even inside a two-byte character.
      // substr shortens the last chunk, and at may then pass the end of the stream.
      size_t n = std::uniform_int_distribution<size_t>(1, 150)(rng);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    // Half the rounds use a buffer of 1 to 40 bytes, less than most lines, so that a single line
    // needs several refills.
    size_t capacity = rng() % 2 ? hc::BufReader::kCapacity : std::uniform_int_distribution<size_t>(1, 40)(rng);
    hc::BufReader reader(std::make_unique<ScriptedSource>(chunks), capacity);

    // Expected: every line within the bound in order, then the first
    // oversized line's error, or the tail's, or the end.
    std::vector<std::string> expected;
    bool stopped = false;
    for (const auto& line : lines) {
      if (line.size() > bound) {
        expected.push_back(kTooLong);
        // An oversized line stays in the buffer, so the lines behind it are not reached and the
        // expected list ends with its error.
        stopped = true;
        break;
      }
      expected.push_back(line);
    }
    if (!stopped) expected.push_back(tail ? kIncomplete : "<none>");

    std::vector<std::string> got;
    for (size_t i = 0; i < expected.size(); ++i) got.push_back(outcome(reader, bound));
    ASSERT_EQ(got, expected);
  }
}

// The byte count is the length of the valid beginning of a sequence, at least 1: F0 9F 98 followed
// by "x" gives 3, while ED A0 (a surrogate) and F4 90 (above U+10FFFF) fail at the second byte and
// give 1. A sequence cut off by the end of the text is called incomplete instead.
TEST(Utf8Error, MatchesTheStandardTexts) {
  struct {
    std::string bytes;
    std::optional<std::string> error;
  } cases[] = {
      {"plain", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::utf8_error(c.bytes), c.error) << c.bytes;
}

// PrivateStdin works on descriptor 0 itself: each case puts a stream there,
// and puts the test's own stdin back afterwards.
class PrivateStdinTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = dup(0); }
  void TearDown() override {
    dup2(saved_, 0);
    close(saved_);
  }

  // Descriptor 0 is /dev/null once PrivateStdin has let go of it, so the
  // next descriptor made does not take its number.
  static void expect_let_go_of_stdin() {
    struct stat own {}, null {};
    ASSERT_EQ(fstat(0, &own), 0) << "descriptor 0 is free";
    ASSERT_EQ(stat("/dev/null", &null), 0);
    // The device number identifies /dev/null whichever open call produced the descriptor.
    EXPECT_TRUE(S_ISCHR(own.st_mode) && own.st_rdev == null.st_rdev) << "descriptor 0 is not /dev/null";
    // The system hands out the lowest free number, so a result above 2 shows that 0, 1 and 2 are
    // all taken.
    const int next = eventfd(0, EFD_CLOEXEC);
    EXPECT_GT(next, 2);
    close(next);
  }

  int saved_ = -1;
};

TEST_F(PrivateStdinTest, ReadsLinesFromPipeFileAndDevNullAndRestoresFlags) {
  struct {
    const char* kind;
    std::vector<std::string> expected;
  } cases[] = {{"pipe", {"one\n", "two\n", "<none>"}},
               {"file", {"one\n", "two\n", "<none>"}},
               {"devnull", {"<none>"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    int fd;
    std::thread writer;
    Pipe p;
    if (std::string(c.kind) == "pipe") {
      // A duplicate, so that the flags can still be read through fd after descriptor 0 has been
      // pointed elsewhere.
      fd = dup(p.read_end.get());
      writer = std::thread([w = std::move(p.write_end)] {
        std::this_thread::sleep_for(10ms);  // the reader waits first
        rt::write_all(w.get(), "one\ntwo\n");
      });
    } else if (std::string(c.kind) == "file") {
      auto path = temp_file("one\ntwo\n");
      fd = open(path.c_str(), O_RDONLY);
      unlink(path.c_str());
    } else {
      fd = open("/dev/null", O_RDONLY);
    }
    ASSERT_EQ(dup2(fd, 0), 0);
    int flags_before = fcntl(fd, F_GETFL);
    {
      hc::BufReader reader(std::make_unique<hc::PrivateStdin>());
      // fd shares descriptor 0's open file description.
      EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
      rt::CancelScope limit(Clock::now() + 5s, "test limit");
      for (const auto& e : c.expected) EXPECT_EQ(outcome(reader, 100), e);
    }
    // The reader and its PrivateStdin are gone here, and O_NONBLOCK must be gone with them: the
    // flag belongs to the open file description, which other holders of the input share.
    EXPECT_EQ(fcntl(fd, F_GETFL), flags_before);
    expect_let_go_of_stdin();
    if (writer.joinable()) writer.join();
    close(fd);
  }
}

TEST_F(PrivateStdinTest, EndOfInputIsSeenAtOnceWhenWriterCloses) {
  Pipe p;
  ASSERT_EQ(dup2(p.read_end.get(), 0), 0);
  p.read_end.reset();
  hc::BufReader reader(std::make_unique<hc::PrivateStdin>());
  // The thread holds the only write end, so its reset is what ends the input, while the read below
  // is probably already waiting.
  std::thread closer([w = std::move(p.write_end)]() mutable {
    std::this_thread::sleep_for(20ms);
    w.reset();
  });
  auto start = Clock::now();
  EXPECT_EQ(reader.read_byte(), std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
  closer.join();
}

TEST_F(PrivateStdinTest, FailureLetsGoOfDescriptorZeroAndCarriesOsText) {
  // With descriptor 0 closed the constructor fails with EBADF, which is 9 on Linux. Even then the
  // number must end up on /dev/null.
  close(0);
  try {
    hc::PrivateStdin in;
    FAIL();
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(), "Bad file descriptor (os error 9)");
  }
  expect_let_go_of_stdin();
}

// The writer of the input sees it closed once the reader is gone, and the
// number stays taken.
TEST_F(PrivateStdinTest, TheEndLetsTheWriterSeeTheInputClosed) {
  Pipe p;
  ASSERT_EQ(dup2(p.read_end.get(), 0), 0);
  // Descriptor 0 must be the last read end; with this one open the writer would not see the pipe
  // as closed.
  p.read_end.reset();
  { hc::PrivateStdin in; }
  // poll reports POLLERR on a pipe's write end once no read end is left, whether or not it was
  // asked for.
  pollfd writer{p.write_end.get(), POLLOUT, 0};
  ASSERT_EQ(poll(&writer, 1, 0), 1);
  EXPECT_TRUE(writer.revents & POLLERR) << "the input is still open";
  expect_let_go_of_stdin();
}
