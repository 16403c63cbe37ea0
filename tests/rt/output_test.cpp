/*
 * Checks that lines written to a descriptor through a shared Output arrive whole, and that it
 * refuses further lines after a failure or after the last line. Each test gives it the write end
 * of a pipe and judges the return values, the stored error or the bytes read back.
 */
#include "rt/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "rt/fd.h"
#include "rt/test_pipe.h"

namespace rt = tovra::rt;
using tovra::test::Pipe;
using tovra::test::read_to_end;

TEST(Output, ConcurrentLinesStayWholeOnANonBlockingPipe) {
  Pipe p;
  rt::set_nonblocking(p.write_end.get());  // partial writes and EAGAIN happen
  std::string collected;
  std::thread reader([&] { collected = read_to_end(p.read_end.get()); });
  {
    rt::Output out(p.write_end.get());
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&out, w] {
        // 20,000 bytes are more than a pipe write keeps atomic, so only Output itself can keep the
        // four writers' lines apart.
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(out.write_line(std::string(20000, static_cast<char>('a' + w))));
      });
    for (auto& t : writers) t.join();
  }
  // The reader thread collects until the end of input, so the write end must close before the
  // join.
  p.write_end.reset();
  reader.join();
  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 20000u);
    ASSERT_EQ(std::set<char>(line.begin(), line.end()).size(), 1u) << "a line was interleaved";
  }
  EXPECT_EQ(count, 200);
}

TEST(Output, RemembersTheFirstFailureAndDropsLaterLines) {
  signal(SIGPIPE, SIG_IGN);  // as the program does from start-up
  Pipe p;
  // With no read end left, the first write fails with EPIPE.
  p.read_end.reset();
  rt::Output out(p.write_end.get());
  EXPECT_FALSE(out.error());
  EXPECT_FALSE(out.write_line("lost"));
  ASSERT_TRUE(out.error());
  EXPECT_EQ(out.error()->message(), "Broken pipe (os error 32)");
  EXPECT_FALSE(out.write_line("also lost"));
}

TEST(Output, NothingFollowsTheLastLine) {
  Pipe p;
  {
    rt::Output out(p.write_end.get());
    EXPECT_TRUE(out.write_line("event"));
    EXPECT_TRUE(out.write_last_line("terminal"));
    EXPECT_FALSE(out.write_line("late"));
    EXPECT_FALSE(out.error()) << "closing is not a failure";
  }
  p.write_end.reset();
  EXPECT_EQ(read_to_end(p.read_end.get()), "event\nterminal\n");
}
