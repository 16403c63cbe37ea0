#include "rt/harness_events.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/split_lines.h"
#include "rt/test_pipe.h"
#include "support/json_write.h"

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

namespace {

// What emit_to writes for `event`.
std::string written(const ordered_json& event) {
  Pipe p;
  std::string collected;
  std::thread reader([&] { collected = read_to_end(p.read_end.get()); });
  {
    rt::Output out(p.write_end.get());
    tovra::harness::emit_to(out, event);
  }
  p.write_end.reset();
  reader.join();
  return collected;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

ordered_json delta(std::string text) { return {{"type", "delta"}, {"text", std::move(text)}}; }

}  // namespace

// A delta event too long for the parent's line bound is written as several
// delta events of the same members, each line within the bound with its
// newline and as full as the next character allows, their texts cut between
// characters and together the text; every other event, and every delta
// within the bound, is written as one line as before.
TEST(Emit, ADeltaOverTheLineBoundIsWrittenAsDeltasWithinIt) {
  constexpr std::size_t kLimit = tovra::harness_client::kEventLineLimit;
  // {"type":"delta","text":""} and its newline.
  constexpr std::size_t kFraming = 27;
  const std::string smiley = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    ordered_json event;
    std::size_t lines;  // 1: written as one line, exactly as dump_line has it
    std::string text;   // the concatenated text when split
  };
  const Case cases[] = {
      {"a small delta", delta("hello \xE2\x80\xA8 world"), 1, ""},
      {"a delta at the bound", delta(std::string(kLimit - kFraming, 'x')), 1, ""},
      {"a delta one byte over", delta(std::string(kLimit - kFraming + 1, 'x')), 2,
       std::string(kLimit - kFraming + 1, 'x')},
      // "ab" and 249,992 characters fill the first line to 3 bytes short of
      // the bound: the next character straddles it.
      {"4-byte characters across the bound", delta("ab" + repeated(smiley, 300'000)), 2,
       "ab" + repeated(smiley, 300'000)},
      {"control characters, each \\u00xx", delta(std::string(400'000, '\x01')), 3, std::string(400'000, '\x01')},
      {"every escape beside 4-byte characters",
       delta(repeated("a\"\\\n\xE2\x80\xA8\xC2\x85\x1f" + smiley + "\xE2\x80\xA9\t", 100'000)), 4,
       repeated("a\"\\\n\xE2\x80\xA8\xC2\x85\x1f" + smiley + "\xE2\x80\xA9\t", 100'000)},
      {"bytes that are not UTF-8", delta(std::string(400'000, '\xFF')), 2, repeated("\xEF\xBF\xBD", 400'000)},
      {"a delta with a member after its text",
       {{"type", "delta"}, {"text", repeated("z" + smiley, 300'000)}, {"id", "r1"}}, 2, repeated("z" + smiley, 300'000)},
      {"another event over the bound", {{"type", "activity"}, {"message", std::string(1'200'000, 'x')}}, 1, ""},
      {"a delta whose other members leave no room",
       {{"type", "delta"}, {"text", std::string(10, 'x')}, {"pad", std::string(1'200'000, 'y')}}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = written(c.event);
    if (c.lines == 1) {
      EXPECT_TRUE(out == tovra::json::dump_line(c.event) + "\n") << out.size();
      continue;
    }
    // No line end inside a line, for readers that split as splitlines() does.
    const std::vector<std::string> lines = tovra::test::split_lines(out);
    EXPECT_TRUE(out.ends_with('\n'));
    if (lines.size() != c.lines) {
      ADD_FAILURE() << lines.size() << " lines, " << c.lines << " expected";
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size() + 1, kLimit) << i;
      // The longest character is 6 bytes escaped: a line short of the bound
      // by more had room for the next one.
      if (i + 1 < lines.size()) {
        EXPECT_GT(lines[i].size() + 1 + 6, kLimit) << i;
      }
      const ordered_json piece = tovra::json::parse(lines[i]);  // valid UTF-8, whole escapes
      ordered_json rest = piece;
      rest["text"] = c.event["text"];
      EXPECT_TRUE(rest == c.event) << i;  // the same members, in the same order
      EXPECT_EQ(lines[i], tovra::json::dump_line(piece)) << i;
      text += piece.at("text").get<std::string>();
    }
    EXPECT_TRUE(text == c.text);
  }
}
