#include "rt/harness_events.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "rt/test_pipe.h"

namespace rt = tovra::rt;
using nlohmann::ordered_json;
using tovra::test::Pipe;
using tovra::test::read_to_end;

TEST(Terminal, SuccessAndErrorEvents) {
  EXPECT_EQ(tovra::harness_client::terminal(std::nullopt).dump(), R"({"type":"result","result":{}})");
  tovra::Error error("A", {"B"});
  EXPECT_EQ(tovra::harness_client::terminal(error).dump(), R"({"type":"error","message":"A"})");
}

TEST(Emit, CompactLinesThatNeverInterleave) {
  Pipe p;
  std::string collected;
  std::thread reader([&] { collected = read_to_end(p.read_end.get()); });
  {
    rt::Output out(p.write_end.get());
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&out, w] {
        for (int i = 0; i < 20; ++i) {
          ordered_json event;
          event["type"] = "delta";
          event["text"] = std::string(10000, static_cast<char>('x' + w));
          tovra::harness::emit_to(out, event);
        }
      });
    for (auto& t : writers) t.join();
    ordered_json odd;
    odd["type"] = "activity";
    odd["message"] = "bad \xFF byte";
    tovra::harness::emit_to(out, odd);
  }
  p.write_end.reset();
  reader.join();

  std::istringstream lines(collected);
  std::string line;
  int deltas = 0;
  while (std::getline(lines, line)) {
    if (line.rfind(R"({"type":"delta","text":")", 0) == 0) {
      ++deltas;
      ASSERT_EQ(line.size(), 10000u + 26);
    } else {
      EXPECT_EQ(line, "{\"type\":\"activity\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
    }
  }
  EXPECT_EQ(deltas, 60);
}
