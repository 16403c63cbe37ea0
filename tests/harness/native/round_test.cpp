/*
 * Checks how streamed provider events are gathered into one finished model turn. Most tests push
 * JSON events into a Round, then either finish it and compare its messages and tool calls as text,
 * or inspect what it holds midway. Expected failures are compared by their exact message. One test
 * instead replays recorded streams through the stream reader and compares the outcome with golden
 * files, which it can also write. Finishing uses up the round, so a new one is made for each turn.
 */
#include "harness/native/round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/read_file.h"
#include "provider/stream.h"
#include "support/json_write.h"

namespace tovra::harness::native {
namespace {

namespace fs = std::filesystem;
using config::ProviderKind;
using json::Value;
using test::error_of;

// Pushes each event (JSON texts) and returns the finished round, or throws.
RoundOutput run(ProviderKind kind, const std::vector<std::string>& events) {
  Round round;
  for (const auto& e : events) round.push(kind, json::parse(e));
  // This check does not stop the run, so finish is called even on an incomplete round. The events
  // must therefore include the one that ends the turn, such as message_stop or a finish_reason.
  EXPECT_TRUE(round.complete());
  // finish is called on an rvalue, so the round must not be used afterwards.
  return std::move(round).finish(kind);
}

// The error may come from a push or from finish, and the message alone does not say which. Cases
// that must fail while pushing are checked without finish in PushFailures.
std::string error_of_run(ProviderKind kind, const std::vector<std::string>& events) {
  return error_of([&] { run(kind, events); });
}

// Messages then calls, one compact line each, with the made ids' random
// part replaced by "UUID".
std::string transcript(const RoundOutput& out) {
  // The messages come first and the calls after them, so a caller can cut off the calls at a line
  // break.
  std::string text;
  for (const Value& m : out.messages) text += json::dump(m) + "\n";
  for (const ToolCall& c : out.calls) text += "call " + c.id + " " + c.name + " " + c.arguments + "\n";
  // Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. What
  // follows the UUID is kept, so an id ending in "-2" becomes "tovra-UUID-2" and a wrong position
  // still shows. Ids sent by the provider pass through unchanged.
  static const std::regex made("tovra-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-");
  return std::regex_replace(text, made, "tovra-UUID-");
}

// Maps a fixture directory name to the provider kind that decodes its streams. Any name not listed
// falls back to kOpenrouter, so a new family with another event format needs its own line here.
ProviderKind kind_of(const std::string& family) {
  if (family == "responses") return ProviderKind::kOpenai;
  if (family == "anthropic") return ProviderKind::kAnthropic;
  if (family == "gemini") return ProviderKind::kGemini;
  if (family == "ollama") return ProviderKind::kOllama;
  return ProviderKind::kOpenrouter;
}

// Every recorded stream, read through the stream reader into a round: the
// finished round (or the failure) must match its golden in
// fixtures/native_round/FAMILY/SCENARIO.round.
TEST(NativeRoundTest, RecordedStreamsGiveTheirGoldenTurns) {
  const fs::path streams = fs::path(TOVRA_FIXTURES_DIR) / "provider";
  const fs::path goldens = fs::path(TOVRA_FIXTURES_DIR) / "native_round";
  // Counts the streams so that the check at the end fails when the fixture directories are empty
  // or mostly gone, where the loops alone would pass.
  int compared = 0;
  for (const auto& family : fs::directory_iterator(streams)) {
    const ProviderKind kind = kind_of(family.path().filename().string());
    for (const auto& file : fs::directory_iterator(family.path())) {
      // These files lie beside the recorded streams but are not streams themselves.
      if (file.path().extension() == ".expected") continue;
      std::string got;
      try {
        Round round;
        // Each event is decoded before it is pushed, so an event that decode_stream rejects by
        // throwing never reaches the round. The decoded output is dropped, and its result is
        // returned to the reader as the callback's own. The push happens before that return, so
        // the last event is gathered too.
        provider::StreamReader reader(kind, [&](const Value& event) {
          const bool end = provider::decode_stream(kind, event, [](Value) {});
          round.push(kind, event);
          return end;
        });
        reader.push(test::read_file(file.path()));
        reader.finish();
        // A stream that stops early is a valid outcome with its own golden text, so finish is not
        // called on it.
        got = round.complete() ? transcript(std::move(round).finish(kind)) : "incomplete\n";
      } catch (const Error& e) {
        // Failures become text as well, which lets a golden file record an expected error in the
        // same way as a finished round.
        got = "error: " + e.message() + "\n";
      }
      // The golden keeps the family and the stem and changes the extension, so two streams of one
      // family that differ only in extension would share a golden.
      fs::path golden = goldens / family.path().filename() / file.path().filename();
      golden.replace_extension(".round");
      // Setting the variable to any value, even an empty one, rewrites the goldens. The comparison
      // below then reads back what was just written and proves nothing, so check the changed files
      // by hand.
      if (std::getenv("TOVRA_WRITE_GOLDENS")) {
        fs::create_directories(golden.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is read below.
        std::ofstream(golden) << got;
      }
      // A missing golden ends the whole test here, while a differing one is reported and the loop
      // goes on.
      ASSERT_TRUE(fs::exists(golden)) << golden;
      EXPECT_EQ(got, test::read_file(golden)) << file.path();
      ++compared;
    }
  }
  // A lower bound, so adding streams needs no change here.
  EXPECT_GE(compared, 20);
}

// Covers tool input that arrives in fragments: joined, blank, cut short, and sent for a block that
// was never started.
TEST(NativeRoundTest, AnthropicBlocksAndArguments) {
  auto out = run(ProviderKind::kAnthropic,
                 {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
                  R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"read_file","input":{}}})",
                  R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})",
                  R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"th\": "}})",
                  R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})",
                  R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", R"({"type":"message_stop"})"});
  // The fragments join to {"path": "a"} with a space, yet both the message and the call show it
  // without one: the arguments are parsed and written again, not passed on as received.
  EXPECT_EQ(transcript(out),
            R"({"role":"assistant","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}}]})"
            "\ncall t1 read_file {\"path\":\"a\"}\n");

  // Empty or blank streamed arguments keep the start event's input ({} for none).
  for (const char* start : {R"({"type":"tool_use","id":"t","name":"n","input":{"k":1}})",
                            R"({"type":"tool_use","id":"t","name":"n","input":null})",
                            R"({"type":"tool_use","id":"t","name":"n"})"}) {
    // The second fragment reaches the JSON parser as an escaped line break between spaces, so the
    // decoded fragment is whitespace only.
    for (const char* fragment : {"", " \\n "}) {
      auto kept = run(ProviderKind::kAnthropic,
                      {std::string(R"({"type":"content_block_start","index":0,"content_block":)") + start + "}",
                       std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")") +
                           fragment + "\"}}",
                       R"({"type":"message_stop"})"});
      ASSERT_EQ(kept.calls.size(), 1u);
      // Of the three start events just the first has an input with members. A null input and a
      // missing one both give {}.
      EXPECT_EQ(kept.calls[0].arguments, std::string(start).find("\"k\"") != std::string::npos ? "{\"k\":1}" : "{}");
    }
  }

  // The joined text {"a" is not complete JSON when the turn ends, and that fails the whole round,
  // so no call is returned.
  const std::string bad = error_of_run(
      ProviderKind::kAnthropic,
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
       R"({"type":"message_stop"})"});
  EXPECT_EQ(bad, "Invalid tool arguments; no tools executed.");
  // Block 3 was never started. A text delta in the same position gives "Missing content block."
  // instead, as PushFailures shows.
  EXPECT_EQ(error_of_run(ProviderKind::kAnthropic,
                         {R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
                          R"({"type":"message_stop"})"}),
            "Missing tool block.");
}

// Text, thinking and signature deltas are appended to their member of the
// started block, in its place or last when new; a null block becomes an
// object and any other value is left as it is.
TEST(NativeRoundTest, AnthropicDeltasJoinOntoTheirBlock) {
  // The block is pasted in as raw JSON, so a case can start a block that is a string instead of an
  // object.
  const auto start = [](int index, const std::string& block) {
    return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" + block + "}";
  };
  // The value is raw JSON too: a string needs its own quotes, and a bare 5 makes a fragment that
  // is no string.
  const auto delta = [](int index, const std::string& type, const std::string& member, const std::string& value) {
    return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":{"type":")" + type +
           R"(",")" + member + R"(":)" + value + "}}";
  };
  // An object of `n` members "a0".. before `last`.
  const auto wide = [](int n, const std::string& last) {
    // `last` must begin with its own comma. For example, wide(2, ",\"text\":\"x\"") gives
    // {"type":"text","a0":0,"a1":1,"text":"x"}.
    std::string out = R"({"type":"text")";
    for (int i = 0; i < n; ++i) out += ",\"a" + std::to_string(i) + "\":" + std::to_string(i);
    return out + last + "}";
  };
  struct Case {
    const char* what;
    std::vector<std::string> events;
    // The expected content array as exact text, so the order of members is checked along with
    // their values.
    std::string content;
  };
  // A fragment that is no string adds nothing, but the held 7 still becomes a string, hence the
  // empty text. In the last case block 0 is replaced whole: the "ab" gathered first is lost, and
  // "text" moves from place 31 to place 21, counting from 0. A member position remembered from the
  // first block would therefore put the "d" in the wrong place.
  const Case cases[] = {
      {"text",
       {start(0, R"({"type":"text","text":"","x":1})"), delta(0, "text_delta", "text", R"("H")"),
        delta(0, "text_delta", "text", R"("i")")},
       R"([{"type":"text","text":"Hi","x":1}])"},
      {"a new member", {start(0, R"({"type":"text"})"), delta(0, "text_delta", "text", R"("Hi")")}, R"([{"type":"text","text":"Hi"}])"},
      {"thinking and signature",
       {start(0, R"({"type":"thinking","thinking":"","signature":""})"), delta(0, "thinking_delta", "thinking", R"("a")"),
        delta(0, "signature_delta", "signature", R"("s1")"), delta(0, "thinking_delta", "thinking", R"("b")"),
        delta(0, "signature_delta", "signature", R"("s2")")},
       R"([{"type":"thinking","thinking":"ab","signature":"s1s2"}])"},
      {"a fragment that is no string", {start(0, R"({"type":"text","text":7})"), delta(0, "text_delta", "text", "5")},
       R"([{"type":"text","text":""}])"},
      {"a null block", {R"({"type":"content_block_start","index":0})", delta(0, "text_delta", "text", R"("Hi")")},
       R"([{"text":"Hi"}])"},
      {"a block that is no object", {start(0, R"("s")"), delta(0, "text_delta", "text", R"("Hi")")}, R"(["s"])"},
      {"a block of many members",
       {start(0, wide(30, R"(,"text":"x")")), delta(0, "text_delta", "text", R"("y")"), delta(0, "text_delta", "text", R"("z")")},
       "[" + wide(30, R"(,"text":"xyz")") + "]"},
      {"a block started again",
       {start(0, wide(30, R"(,"text":"a")")), delta(0, "text_delta", "text", R"("b")"), start(0, wide(20, R"(,"text":"c")")),
        delta(0, "text_delta", "text", R"("d")"), start(1, R"({"type":"text","text":"e"})"), delta(1, "text_delta", "text", R"("f")")},
       "[" + wide(20, R"(,"text":"cd")") + R"(,{"type":"text","text":"ef"}])"},
  };
  for (const Case& c : cases) {
    // The cases are const and leave out the closing event, so it is added to a copy.
    std::vector<std::string> events = c.events;
    events.push_back(R"({"type":"message_stop"})");
    EXPECT_EQ(transcript(run(ProviderKind::kAnthropic, events)), R"({"role":"assistant","content":)" + c.content + "}\n")
        << c.what;
  }
}

// Each case pushes a single event into a new round and never finishes it. An empty error therefore
// means that the push was accepted, not that the event would make a complete turn.
TEST(NativeRoundTest, PushFailures) {
  struct Case {
    ProviderKind kind;
    std::string event;
    std::string error;
  };
  // The limits are tested on both sides. Block index 128 is accepted and 129 refused, while call
  // index 63 is accepted and 64 refused, which leaves room for 64 calls. A null index counts as
  // absent, so the id is enough there, but an index of -1 or "0" fails even with a good id beside
  // it.
  const Case cases[] = {
      {ProviderKind::kAnthropic, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
       "The provider stopped before completing the turn (max_tokens)."},
      {ProviderKind::kAnthropic, R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", ""},
      {ProviderKind::kAnthropic, R"({"type":"content_block_start","index":129,"content_block":{}})",
       "Too many response blocks."},
      {ProviderKind::kAnthropic, R"({"type":"content_block_start","index":128,"content_block":{}})", ""},
      {ProviderKind::kAnthropic, R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"x"}})",
       "Missing content block."},
      {ProviderKind::kOpenai, R"({"type":"response.completed","response":{}})", "Missing response output."},
      {ProviderKind::kGemini, R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})",
       "The provider stopped before completing the turn (MAX_TOKENS)."},
      {ProviderKind::kOllama, R"({"done":true,"done_reason":"length"})", "The provider reached its output limit."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
       "The provider stopped before completing the turn (length)."},
      // Without an index a call needs an id of its own, and then goes after
      // the ones held; a given index must be a non-negative integer.
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})", ""},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"index":null,"id":"x"}]}}]})", ""},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"n"}}]}}]})",
       "Missing tool call index."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"id":""}]}}]})", "Missing tool call index."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"id":5}]}}]})", "Missing tool call index."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"x"}]}}]})",
       "Missing tool call index."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"index":"0","id":"x"}]}}]})",
       "Missing tool call index."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "Missing tool call index."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"index":64}]}}]})",
       "Too many tool calls in one turn."},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"tool_calls":[{"index":63}]}}]})", ""},
      {ProviderKind::kOpenrouter, R"({"choices":[]})", ""},
  };
  for (const auto& c : cases) {
    Round round;
    EXPECT_EQ(error_of([&] { round.push(c.kind, json::parse(c.event)); }), c.error) << c.event;
  }
}

// A repeated reasoning detail skips null members, the four joined ones
// too; any other value of those four that is not a string fails. The
// result is the held detail, or the error.
TEST(NativeRoundTest, RepeatedReasoningDetailsSkipNullMembers) {
  // Each left side is merged into the held detail with text "a" and format "f". A signature that
  // is new to the detail goes last, after the format.
  const std::pair<const char*, const char*> cases[] = {
      {R"("text":null,"signature":null,"data":null,"summary":null,"format":null)", R"({"index":0,"text":"a","format":"f"})"},
      {R"("text":"b","signature":null)", R"({"index":0,"text":"ab","format":"f"})"},
      {R"("text":null,"signature":"S")", R"({"index":0,"text":"a","format":"f","signature":"S"})"},
      {R"("signature":5)", "Invalid reasoning fragment."},
      {R"("text":false)", "Invalid reasoning fragment."},
      {R"("data":{})", "Invalid reasoning fragment."},
      {R"("summary":[])", "Invalid reasoning fragment."},
  };
  for (const auto& [members, result] : cases) {
    Round round;
    std::string held;
    // The assertion inside the lambda leaves just the lambda. `held` then stays empty and the
    // comparison below fails as well.
    const std::string error = error_of([&] {
      round.push(ProviderKind::kOpenrouter,
                 json::parse(R"({"choices":[{"delta":{"reasoning_details":[{"index":0,"text":"a","format":"f"}]}}]})"));
      round.push(ProviderKind::kOpenrouter,
                 json::parse(std::string(R"({"choices":[{"delta":{"reasoning_details":[{"index":0,)") + members + "}]}}]}"));
      ASSERT_EQ(round.reasoning_details().size(), 1u);
      held = json::dump(round.reasoning_details()[0]);
    });
    // A successful merge never leaves `error` set, so one expected text can stand for either
    // outcome.
    EXPECT_EQ(error.empty() ? held : error, result) << members;
  }
}

// The reasoning details held after pushing chat deltas whose
// "reasoning_details" are `deltas` (array texts), as one JSON array text, or
// the error.
std::string details_after(const std::vector<std::string>& deltas) {
  Round round;
  // The deltas are pushed one event at a time and the first failure ends the loop. The round is
  // read without being finished, so the deltas need no finish_reason.
  const std::string error = error_of([&] {
    for (const std::string& d : deltas)
      round.push(ProviderKind::kOpenrouter, json::parse(R"({"choices":[{"delta":{"reasoning_details":)" + d + "}}]}"));
  });
  // The details are written in the order they are held, so the expected texts also check where a
  // new detail is placed.
  return error.empty() ? json::dump(Value(round.reasoning_details())) : error;
}

// A detail with an index merges into the held detail of the same index and
// type (absent on both, or equal JSON values); the four joined members are
// appended, others replaced in place, new ones added last, nulls skipped.
TEST(NativeRoundTest, ReasoningDetailsMergeByIndexAndType) {
  // Each case lists deltas in the order they arrive. An array with two details tests merging
  // within one event, and two arrays test merging across events.
  struct Case {
    const char* what;
    std::vector<std::string> deltas;
    const char* held;
  };
  // A match also replaces the held type, so later details are compared with the new one. The
  // double nearest to 9007199254740993 is 9007199254740992.0, so those two match and the type
  // becomes the fraction. The integer 9007199254740992 then matches that, although it differs from
  // the first integer, and the text ends as "abc". When two held details match, the earlier one
  // takes the fragment. The integers -1 and 18446744073709551615 share their 64 bits but must stay
  // apart.
  const Case cases[] = {
      {"same index and type", {R"([{"type":"t","index":0,"text":"a"}])", R"([{"type":"t","index":0,"text":"b"}])"},
       R"([{"type":"t","index":0,"text":"ab"}])"},
      {"in one delta", {R"([{"type":"t","index":0,"text":"a"},{"type":"t","index":0,"text":"b"}])"},
       R"([{"type":"t","index":0,"text":"ab"}])"},
      {"another type", {R"([{"type":"t","index":0,"text":"a"}])", R"([{"type":"u","index":0,"text":"b"}])"},
       R"([{"type":"t","index":0,"text":"a"},{"type":"u","index":0,"text":"b"}])"},
      {"no type on both", {R"([{"index":0,"text":"a"}])", R"([{"index":0,"text":"b"}])"}, R"([{"index":0,"text":"ab"}])"},
      {"no type and a null type", {R"([{"index":0,"text":"a"}])", R"([{"index":0,"type":null,"text":"b"}])"},
       R"([{"index":0,"text":"a"},{"index":0,"type":null,"text":"b"}])"},
      {"types equal as JSON values", {R"([{"index":0,"type":{"k":[1]},"text":"a"}])", R"([{"index":0,"type":{"k":[1.0]},"text":"b"}])"},
       R"([{"index":0,"type":{"k":[1.0]},"text":"ab"}])"},
      {"types of another order", {R"([{"index":0,"type":{"a":1,"b":2}}])", R"([{"index":0,"type":{"b":2,"a":1}}])"},
       R"([{"index":0,"type":{"a":1,"b":2}},{"index":0,"type":{"b":2,"a":1}}])"},
      {"another index", {R"([{"index":0,"text":"a"}])", R"([{"index":1,"text":"b"}])"},
       R"([{"index":0,"text":"a"},{"index":1,"text":"b"}])"},
      {"the held detail of its type among others",
       {R"([{"index":0,"type":"a","text":"x"},{"index":0,"type":"b","text":"y"}])", R"([{"index":0,"type":"a","text":"z"}])"},
       R"([{"index":0,"type":"a","text":"xz"},{"index":0,"type":"b","text":"y"}])"},
      {"no index", {R"([{"type":"t","text":"a"}])", R"([{"type":"t","text":"b"}])"},
       R"([{"type":"t","text":"a"},{"type":"t","text":"b"}])"},
      {"an index that is not one",
       {R"([{"index":-1,"text":"a"},{"index":"0","text":"b"}])", R"([{"index":-1,"text":"c"},{"index":"0","text":"d"}])"},
       R"([{"index":-1,"text":"a"},{"index":"0","text":"b"},{"index":-1,"text":"c"},{"index":"0","text":"d"}])"},
      {"null members skipped", {R"([{"index":0,"text":"a","format":"f"}])", R"([{"index":0,"text":null,"format":null,"id":null}])"},
       R"([{"index":0,"text":"a","format":"f"}])"},
      {"joined members",
       {R"([{"index":0,"text":"a","data":"d","summary":"s","signature":"g"}])",
        R"([{"index":0,"signature":"h","summary":"t","data":"e","text":"b"}])"},
       R"([{"index":0,"text":"ab","data":"de","summary":"st","signature":"gh"}])"},
      {"joined onto a held value that is no string", {R"([{"index":0,"text":5}])", R"([{"index":0,"text":"a"}])"},
       R"([{"index":0,"text":"a"}])"},
      {"replaced members keep their place, new ones go last",
       {R"([{"index":0,"format":"f","text":"a","id":"1"}])", R"([{"id":"2","index":0,"extra":true,"signature":"S","format":"g"}])"},
       R"([{"index":0,"format":"g","text":"a","id":"2","extra":true,"signature":"S"}])"},
      {"a joined member that is no string", {R"([{"index":0,"text":"a"}])", R"([{"index":0,"data":{}}])"},
       "Invalid reasoning fragment."},
      // Integers compare exactly, an integer and a fraction as doubles, so a
      // type equal to the held one as it is now may differ from the first.
      {"equal to the type as it is now",
       {R"([{"index":0,"type":9007199254740993,"text":"a"}])", R"([{"index":0,"type":9007199254740992.0,"text":"b"}])",
        R"([{"index":0,"type":9007199254740992,"text":"c"}])"},
       R"([{"index":0,"type":9007199254740992,"text":"abc"}])"},
      {"the first of two held types it equals",
       {R"([{"index":0,"type":9007199254740993,"text":"a"}])", R"([{"index":0,"type":9007199254740992,"text":"b"}])",
        R"([{"index":0,"type":9007199254740992.0,"text":"c"}])", R"([{"index":0,"type":9007199254740992,"text":"d"}])",
        R"([{"index":0,"type":9007199254740993,"text":"e"}])"},
       R"([{"index":0,"type":9007199254740992,"text":"acd"},{"index":0,"type":9007199254740992,"text":"b"},)"
       R"({"index":0,"type":9007199254740993,"text":"e"}])"},
      {"integers equal only through wrap-around",
       {R"([{"index":0,"type":-1,"text":"a"}])", R"([{"index":0,"type":18446744073709551615,"text":"b"}])",
        R"([{"index":0,"type":-1.0,"text":"c"}])"},
       R"([{"index":0,"type":-1.0,"text":"ac"},{"index":0,"type":18446744073709551615,"text":"b"}])"},
  };
  // Each case gets its own round inside details_after, so no details carry over from one case to
  // the next.
  for (const Case& c : cases) EXPECT_EQ(details_after(c.deltas), c.held) << c.what;

  // Many members and many held details: the same rules where the members
  // and the details are found by key.
  Value first = Value::object(), second = Value::object(), merged = Value::object();
  // The first detail holds index, m0 to m39 and text. The second sends the same members in reverse
  // order with 100 added, so m7 goes from 7 to 107.
  first["index"] = 0;
  for (int i = 0; i < 40; ++i) first["m" + std::to_string(i)] = i;
  first["text"] = "a";
  second["text"] = "b";
  for (int i = 39; i >= 0; --i) second["m" + std::to_string(i)] = i + 100;
  second["index"] = 0;
  second["new"] = true;
  // Starting from a copy of the first detail fixes the expected order: changed members stay where
  // they were, in spite of the reversed second detail, and just "new" is added at the end.
  merged = first;
  for (int i = 0; i < 40; ++i) merged["m" + std::to_string(i)] = i + 100;
  merged["text"] = "ab";
  merged["new"] = true;
  EXPECT_EQ(details_after({json::dump(Value::array({first})), json::dump(Value::array({second}))}),
            json::dump(Value::array({merged})));

  // Forty details share the indexes 0 to 2 but each has its own type, so the index alone cannot
  // find the right one.
  Value typed = Value::array(), again = Value::array(), held = Value::array();
  for (int i = 0; i < 40; ++i) {
    const std::string type = "t" + std::to_string(i);
    typed.push_back({{"index", i % 3}, {"type", type}, {"text", "a"}});
    held.push_back({{"index", i % 3}, {"type", type}, {"text", "ab" + std::to_string(i)}});
  }
  // Sent in reverse, so matching by position would fail. Detail 7 must still end as "a" plus "b7",
  // which is "ab7".
  for (int i = 39; i >= 0; --i) again.push_back({{"index", i % 3}, {"type", "t" + std::to_string(i)}, {"text", "b" + std::to_string(i)}});
  // Type t1 is held at index 1, since 1 % 3 is 1. With index 2 it matches nothing and becomes a
  // new detail at the end, although both the index and the type are held separately.
  again.push_back({{"index", 2}, {"type", "t1"}, {"text", "c"}});
  held.push_back({{"index", 2}, {"type", "t1"}, {"text", "c"}});
  EXPECT_EQ(details_after({json::dump(typed), json::dump(again)}), json::dump(held));
}

// Covers a chat-completions turn from its fragments to the finished round, and the checks that can
// refuse its calls.
TEST(NativeRoundTest, ChatCompletionsCallsAndReasoning) {
  // Names and arguments are joined while the id is replaced. "read_" and "file" give read_file,
  // the five argument pieces give {"p":1}, and the later id "b" takes the place of "a".
  auto out = run(ProviderKind::kOpenaiCompatible,
                 {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read_","arguments":"{"}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"file","arguments":"\"p\""}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":"}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"arguments":"1"}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
                  R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"});
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0], (ToolCall{"b", "read_file", R"({"p":1})"}));

  // A null reasoning_content does not hide the "reasoning" beside it, so "Th" and "ink" join. The
  // encrypted detail has index 0 as well, but its other type keeps it apart.
  auto reasoning = run(ProviderKind::kOpenrouter,
                       {R"({"choices":[{"delta":{"reasoning":"Th","reasoning_details":[{"type":"reasoning.text","index":0,"text":"Th"}]}}]})",
                        R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"ink","reasoning_details":[{"type":"reasoning.text","index":0,"text":"ink","id":null,"format":"x"}]}}]})",
                        R"({"choices":[{"delta":{"content":"Hi","reasoning_details":[{"type":"reasoning.encrypted","index":0,"data":"E"}]}}]})",
                        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
  // The reasoning is written back as reasoning_content whichever member it came in, and it stands
  // after the details.
  EXPECT_EQ(transcript(reasoning),
            R"({"role":"assistant","content":"Hi","reasoning_details":[{"type":"reasoning.text","index":0,"text":"Think","format":"x"},)"
            R"({"type":"reasoning.encrypted","index":0,"data":"E"}],"reasoning_content":"Think"})"
            "\n");
  // The first fragment is fine and the second cannot be joined to it, which fails the round
  // instead of dropping the fragment.
  EXPECT_EQ(error_of_run(ProviderKind::kOpenrouter,
                         {R"({"choices":[{"delta":{"reasoning_details":[{"index":0,"text":"a"}]}}]})",
                          R"({"choices":[{"delta":{"reasoning_details":[{"index":0,"text":5}]}}]})"}),
            "Invalid reasoning fragment.");

  // The call has an id and a name but never received any arguments, and it is refused instead of
  // being given {}.
  EXPECT_EQ(error_of_run(ProviderKind::kOpenrouter,
                         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"n"}}]}}]})",
                          R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
            "Missing tool arguments.");
  // The calls differ in index but share the id "a", so their results could not be told apart.
  EXPECT_EQ(error_of_run(ProviderKind::kOpenrouter,
                         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"n","arguments":"{}"}},)"
                          R"({"index":1,"id":"a","function":{"name":"n","arguments":"{}"}}]}}]})",
                          R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
            "The provider reused a tool call ID.");
  // The arguments are one JSON string, and its two quotes count towards the size: 599,998 letters
  // plus 2 make exactly the accepted 600,000. One more letter goes over the limit. The backslashes
  // in the event text are not counted, since the size is that of the decoded arguments.
  const std::string big(600'000 - 2, 'x');
  const std::string at_limit = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"n","arguments":"\")" + big + R"(\""}}]},"finish_reason":"stop"}]})";
  EXPECT_EQ(run(ProviderKind::kOpenrouter, {at_limit}).calls[0].arguments.size(), 600'000u);
  const std::string over = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"n","arguments":"\")" + big + R"(x\""}}]},"finish_reason":"stop"}]})";
  EXPECT_EQ(error_of_run(ProviderKind::kOpenrouter, {over}), "Tool arguments exceeded the size limit.");
}

// Calls as some chat-completions services send them: an empty id on a
// later fragment keeps the id held, and a call without an index but with an
// id goes after the calls held, up to the 64-call limit.
TEST(NativeRoundTest, ChatCompletionsCallsWithoutIndexOrWithEmptyIds) {
  const std::string stop = R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})";
  // Takes the bare members of one tool call, so a case can leave out the index or the id.
  const auto call = [](const std::string& members) {
    return R"({"choices":[{"delta":{"tool_calls":[{)" + members + "}]}}]}";
  };
  // Indexes may have gaps. Call "c" has none and goes after the highest one held, 5, so it gets 6.
  // The next fragment names index 6 and joins it, which turns "1" into "12", and its empty id
  // leaves "c" in place.
  auto out = run(ProviderKind::kOpenaiCompatible,
                 {call(R"("index":0,"id":"a","function":{"name":"n","arguments":"{"})"),
                  call(R"("index":0,"id":"","function":{"arguments":"}"})"),
                  call(R"("index":5,"id":"b","function":{"name":"n","arguments":"[]"})"),
                  call(R"("id":"c","function":{"name":"m","arguments":"1"})"),
                  call(R"("index":6,"id":"","function":{"arguments":"2"})"), stop});
  EXPECT_EQ(out.calls, (std::vector<ToolCall>{{"a", "n", "{}"}, {"b", "n", "[]"}, {"c", "m", "12"}}));
  // An empty id never becomes the call's id.
  EXPECT_EQ(error_of_run(ProviderKind::kOpenrouter,
                         {call(R"("index":0,"id":"","function":{"name":"n","arguments":"{}"})"), stop}),
            "Missing tool id.");

  Round round;
  // Sent without an index, these calls are numbered 0 to 63 as they arrive.
  for (int i = 0; i < 64; ++i)
    round.push(ProviderKind::kOpenrouter,
               json::parse(call(R"("id":"c)" + std::to_string(i) + R"(","function":{"name":"n","arguments":"{}"})")));
  // The blocks are ordered by their number, so the last key is the highest number given out.
  EXPECT_EQ(round.blocks().rbegin()->first, 63u);
  // A 65th call would get number 64, and it is refused while it is pushed, just like a given index
  // of 64.
  EXPECT_EQ(error_of([&] { round.push(ProviderKind::kOpenrouter, json::parse(call(R"("id":"c64")"))); }),
            "Too many tool calls in one turn.");
}

// Content sent as typed parts: "text" parts are text, the texts nested in
// "thinking" parts reasoning; parts and nested texts of any other shape are
// skipped. A refusal is text, after the content.
TEST(NativeRoundTest, ChatCompletionsContentPartsAndRefusal) {
  struct Case {
    std::string delta;
    std::string text, reasoning;
  };
  // A part needs both a known type and a text of the right kind, and a bad part does not stop the
  // good ones after it. "thinking" must hold an array, so the flat string gives nothing. Reasoning
  // from parts and from the "reasoning" member of the same delta is joined, parts first, giving
  // "ab". A refusal that is no string is ignored.
  const Case cases[] = {
      {R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"r1"},{"type":"text","text":"r2"}]},{"type":"text","text":"t"}]})",
       "t", "r1r2"},
      {R"({"content":[{"type":"text","text":5},{"text":"untyped"},{"type":"image_url","text":"x"},"s",null,{"type":"text","text":"t"}]})",
       "t", ""},
      {R"({"content":[{"type":"thinking","thinking":"flat"},{"type":"thinking","thinking":[{"text":"untyped"},{"type":"reference","text":"x"},7]}]})",
       "", ""},
      {R"({"content":[],"reasoning_content":"rc"})", "", "rc"},
      {R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"a"}]}],"reasoning":"b"})", "", "ab"},
      {R"({"content":"c","refusal":"no"})", "cno", ""},
      {R"({"content":null,"refusal":5})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    Round round;
    round.push(ProviderKind::kOpenaiCompatible, json::parse(R"({"choices":[{"delta":)" + c.delta + "}]}"));
    // Both texts can be read while the turn is still open, so no finish_reason is sent.
    EXPECT_EQ(round.text(), c.text);
    EXPECT_EQ(round.reasoning(), c.reasoning);
  }
}

TEST(NativeRoundTest, MadeIdsGeminiAndOllama) {
  // The call is the third part of the turn, after a text and a thought from an earlier event.
  // Positions count from 0 across events, so its made id ends in "-2".
  auto gemini = run(ProviderKind::kGemini,
                    {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"thought":true,"text":"t"}]}}]})",
                     R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"x":1}}}]},"finishReason":"STOP"}]})"});
  ASSERT_EQ(gemini.messages.size(), 1u);
  // The parts of both events end up in one message.
  EXPECT_EQ(gemini.messages[0]["parts"].size(), 3u);
  ASSERT_EQ(gemini.calls.size(), 1u);
  EXPECT_TRUE(gemini.calls[0].id.starts_with("tovra-"));
  EXPECT_TRUE(gemini.calls[0].id.ends_with("-2"));
  // "tovra-" is 6 characters, the UUID 36 and "-2" another 2, so 44 in all.
  EXPECT_EQ(gemini.calls[0].id.size(), std::string("tovra-").size() + 36 + 2);

  auto ollama = run(ProviderKind::kOllama,
                    {R"({"message":{"content":"","thinking":"hm","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":{"k":"v"}}}]}})",
                     R"({"message":{"content":""},"done":true,"done_reason":"stop"})"});
  ASSERT_EQ(ollama.calls.size(), 2u);
  EXPECT_TRUE(ollama.calls[0].id.ends_with("-0"));
  EXPECT_TRUE(ollama.calls[1].id.ends_with("-1"));
  // The first 42 characters are "tovra-" and the UUID. Both calls of the turn share them, so the
  // number at the end is what keeps the ids apart.
  EXPECT_EQ(ollama.calls[0].id.substr(0, 42), ollama.calls[1].id.substr(0, 42));
  EXPECT_EQ(ollama.calls[1].arguments, R"({"k":"v"})");
  // Compares the message line alone, without the call lines. The made ids do not appear in the
  // message, and the thinking comes last.
  EXPECT_EQ(transcript(ollama).substr(0, transcript(ollama).find('\n')),
            R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":{"k":"v"}}}],"thinking":"hm"})");
}

}  // namespace
}  // namespace tovra::harness::native
