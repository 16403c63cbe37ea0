/*
 * Checks in three layers how a provider's streamed reply becomes events. StreamDecoder cuts chunks
 * into trimmed lines and keeps an unfinished tail between pushes, decode_stream turns one parsed
 * JSON event into deltas and usage plus a flag for the end of the response, and StreamReader takes
 * a raw body through push and then finish. One helper per layer flattens what came out, followed
 * by the error if there was one, into a single string, so that one comparison covers content,
 * order and failure.
 */
#include "provider/stream.h"

#include <gtest/gtest.h>

#include <random>

#include "common/error_of.h"
#include "support/json_write.h"

namespace tovra::provider {
namespace {

using config::ProviderKind;
using test::error_of;

using Lines = std::vector<std::string>;

// The lines one push hands out (an error passes through).
Lines push(StreamDecoder& d, std::string_view chunk) {
  Lines lines;
  // The lines collect in a local, so if push throws, those already handed out in that call are
  // lost to the caller. lines_in_cuts needs them and calls the decoder directly.
  d.push(chunk, [&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

TEST(StreamDecoder, CutsTrimmedLinesAndKeepsTheUnfinishedTail) {
  StreamDecoder d;
  EXPECT_EQ(push(d, "one\ntwo\r\n\n  thr"), (Lines{"one", "two", ""}));
  // The tail is held untrimmed: two spaces and "thr" make 5 bytes. Trimming waits for the line
  // end, so the space after "three" survives although a chunk ends close behind it.
  EXPECT_EQ(d.pending(), 5u);
  EXPECT_EQ(push(d, "ee \xC3"), Lines{});
  // A character split between chunks is whole once its line ends.
  EXPECT_EQ(push(d, "\xA9\t\n"), Lines{"three \xC3\xA9"});
  EXPECT_EQ(d.pending(), 0u);
  // Unicode white space is trimmed too.
  EXPECT_EQ(push(d, "\xE2\x80\x83x\xC2\xA0\n"), Lines{"x"});
}

// The limit counts the line break. A tail of kMaxPending bytes may wait, but the break that ends
// it is one byte too many, while kMaxPending - 1 bytes and a break pass. Each block has its own
// decoder, so no tail carries over.
TEST(StreamDecoder, BoundsWhatWaitsForALineEnd) {
  const std::string full(StreamDecoder::kMaxPending, 'a');
  {
    StreamDecoder d;
    EXPECT_EQ(push(d, full), Lines{});
    EXPECT_EQ(error_of([&] { push(d, "\n"); }), "Provider stream event exceeded the size limit.");
  }
  {
    StreamDecoder d;
    // An overlong tail fails as soon as it arrives, without waiting for a line end.
    EXPECT_EQ(error_of([&] { push(d, full + "a"); }), "Provider stream event exceeded the size limit.");
  }
  {
    StreamDecoder d;
    EXPECT_EQ(push(d, full.substr(1) + "\n").size(), 1u);
  }
  {
    // Many short lines in one large chunk are fine: the bound is per line.
    StreamDecoder d;
    std::string many;
    while (many.size() < 2 * StreamDecoder::kMaxPending) many += "data: {\"x\":1}\n";
    // Each line is 6 bytes of "data: ", 7 of JSON and the break, 14 in all, so the division gives
    // the number of lines.
    EXPECT_EQ(push(d, many).size(), many.size() / 14);
  }
}

TEST(StreamDecoder, RefusesALineThatIsNotUtf8) {
  StreamDecoder d;
  EXPECT_EQ(push(d, "ok\n"), Lines{"ok"});
  // The index counts from the start of the failing line: the "ok" line pushed earlier does not add
  // to it.
  EXPECT_EQ(error_of([&] { push(d, "abc\xFF\n"); }), "invalid utf-8 sequence of 1 bytes from index 3");
  StreamDecoder e;
  // ED A0 80 would encode a surrogate, which UTF-8 forbids, so the error points at its first byte,
  // right after "ab".
  EXPECT_EQ(error_of([&] { push(e, "ab\xED\xA0\x80\n"); }), "invalid utf-8 sequence of 1 bytes from index 2");
}

// The lines a decoder hands out for `body` cut into pieces of `sizes` in
// turn, one "[line]" each, then "error: " and the error ("" for none).
std::string lines_in_cuts(std::string_view body, const std::vector<std::size_t>& sizes) {
  std::string out;
  StreamDecoder d;
  // The sink appends to out, which lives outside this call, so lines handed out before a throw
  // stay in the result.
  const std::string error = error_of([&] {
    std::size_t at = 0, i = 0;
    while (at < body.size()) {
      // The sizes repeat when they run out, and the last piece shrinks to what is left: {2, 3}
      // cuts 6 bytes into 2, 3 and 1. The list must not be empty, and all zeros would loop
      // forever.
      const std::size_t n = std::min(sizes[i++ % sizes.size()], body.size() - at);
      d.push(body.substr(at, n), [&](std::string line) { out += "[" + line + "]\n"; });
      at += n;
    }
  });
  return out + "error: " + error;
}

// Pushed whole, the good and the failing line arrive in the same call, so the good one has to
// reach the sink before the error leaves push. Cut finely, they arrive in different calls, and the
// result must be the same.
TEST(StreamDecoder, LinesBeforeAFailingLineComeOutHoweverTheBodyIsCut) {
  // The bad byte opens its own line, hence index 0 in each of these bodies whatever came before
  // it.
  const std::string invalid = "error: invalid utf-8 sequence of 1 bytes from index 0";
  struct Case {
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {"{\"message\":{\"content\":\"hi\"}}\n\xFF\n", "[{\"message\":{\"content\":\"hi\"}}]\n" + invalid},
      {"data: {\"error\":\"boom\"}\n\xFF\n", "[data: {\"error\":\"boom\"}]\n" + invalid},
      {"\n\xFF\n", "[]\n" + invalid},
      {"a\r\nb\n" + std::string(StreamDecoder::kMaxPending + 1, 'x'),
       "[a]\n[b]\nerror: Provider stream event exceeded the size limit."},
  };
  // The fixed seed repeats the same cuts on each run, so a failure can be reproduced.
  std::mt19937 rng(27);
  for (const auto& c : cases) {
    // The last body is longer than kMaxPending, so only the first 40 bytes go into the trace.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(lines_in_cuts(c.body, {c.body.size()}), c.result) << "whole";
    EXPECT_EQ(lines_in_cuts(c.body, {1}), c.result) << "one byte at a time";
    for (std::size_t max : {2, 3, 7, 64}) {
      // Pieces have at least 1 byte, so each push moves the body forward.
      std::uniform_int_distribution<std::size_t> size(1, max);
      std::vector<std::size_t> sizes(257);
      for (auto& n : sizes) n = size(rng);
      EXPECT_EQ(lines_in_cuts(c.body, sizes), c.result) << "random pieces up to " << max;
    }
  }
}

// decode_stream of one event: the sink events, then "true"/"false" for the
// end of the response, or the error.
std::string decoded(ProviderKind kind, const std::string& event) {
  std::string out;
  const std::string error = error_of([&] {
    const bool end = decode_stream(kind, json::parse(event), [&](json::Value e) { out += json::dump(e) + " "; });
    // Reached only if decode_stream returns, so a failing event shows what it gave the sink first
    // and then the error, with no flag between them.
    out += end ? "true" : "false";
  });
  return error.empty() ? out : out + "error: " + error;
}

TEST(DecodeStream, EventsOfEveryFamily) {
  const std::string interrupted = "error: The provider interrupted the response. Check your model settings and try again.";
  struct Case {
    ProviderKind kind;
    std::string event;
    std::string result;
  };
  // Small differences decide the outcome. An "error" of null is passed over, while false and {}
  // interrupt. A "done" holding the string "true" does not end the response. A completed response
  // without usage still gives a usage event, with null, but a null "usage" in a chat completion
  // gives none.
  const Case cases[] = {
      // Failures, for every kind.
      {ProviderKind::kOllama, R"({"error":null,"done":false})", "false"},
      {ProviderKind::kOllama, R"({"error":false})", interrupted},
      {ProviderKind::kGemini, R"({"error":{}})", interrupted},
      {ProviderKind::kAnthropic, R"({"type":"response.incomplete"})", interrupted},
      {ProviderKind::kOpenai, R"({"type":"response.failed","delta":"x"})", interrupted},
      {ProviderKind::kOpenrouter, R"({"type":"error","choices":[{"delta":{"content":"x"}}]})", interrupted},
      // Responses.
      {ProviderKind::kOpenai, R"({"type":"response.output_text.delta","delta":"a"})", R"({"type":"delta","text":"a"} false)"},
      {ProviderKind::kOpenai, R"({"type":"response.refusal.delta","delta":"no"})", R"({"type":"delta","text":"no"} false)"},
      {ProviderKind::kOpenai, R"({"type":"response.output_text.delta","delta":7})", "false"},
      {ProviderKind::kOpenai, R"({"type":"response.completed","response":{}})", R"({"type":"usage","usage":null} true)"},
      {ProviderKind::kOpenai, R"({"type":"response.completed","response":{"usage":{"input_tokens":1}}})",
       R"({"type":"usage","usage":{"input_tokens":1}} true)"},
      // Anthropic.
      {ProviderKind::kAnthropic, R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
       R"({"type":"usage","usage":{"input_tokens":3}} false)"},
      {ProviderKind::kAnthropic, R"({"type":"message_delta","usage":{"output_tokens":9}})",
       R"({"type":"usage","usage":{"output_tokens":9}} false)"},
      {ProviderKind::kAnthropic, R"({"type":"message_stop"})", "true"},
      {ProviderKind::kAnthropic, R"({"delta":{"type":"thinking_delta","thinking":"x"}})", "false"},
      // Gemini: thought parts skipped, deltas before usage, then the block check.
      {ProviderKind::kGemini,
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"t","thought":true},{"text":"b","thought":false}]}}]})",
       R"({"type":"delta","text":"a"} {"type":"delta","text":"b"} false)"},
      {ProviderKind::kGemini,
       R"({"candidates":[{"content":{"parts":[{"text":"z"}]},"finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":2}})",
       R"({"type":"delta","text":"z"} {"type":"usage","usage":{"totalTokenCount":2}} true)"},
      {ProviderKind::kGemini,
       R"({"candidates":[{"content":{"parts":[{"text":"z"}]}}],"usageMetadata":{"a":1},"promptFeedback":{"blockReason":"SAFETY"}})",
       R"({"type":"delta","text":"z"} {"type":"usage","usage":{"a":1}} error: The provider blocked this prompt.)"},
      {ProviderKind::kGemini, R"({"candidates":[]})", "false"},
      // Ollama.
      {ProviderKind::kOllama, R"({"message":{"content":""},"done":true,"prompt_eval_count":4,"eval_count":2})",
       R"({"type":"delta","text":""} {"type":"usage","usage":{"input_tokens":4,"output_tokens":2}} true)"},
      {ProviderKind::kOllama, R"({"done":"true"})", "false"},
      // Chat completions.
      {ProviderKind::kOpenaiCompatible, R"({"choices":[],"usage":{"total_tokens":5}})",
       R"({"type":"usage","usage":{"total_tokens":5}} false)"},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}],"usage":null})",
       R"({"type":"delta","text":"hi"} true)"},
      // Content as typed parts shows its "text" parts, not the thinking or
      // parts of other shapes; a refusal shows after the content.
      {ProviderKind::kOpenaiCompatible,
       R"({"choices":[{"delta":{"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":[{"type":"text","text":"r"}]},"x",{"type":"text","text":5},{"type":"image_url","text":"no"},{"type":"text","text":""},{"type":"text","text":"b"}]}}]})",
       R"({"type":"delta","text":"a"} {"type":"delta","text":""} {"type":"delta","text":"b"} false)"},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"content":"a","refusal":"b"},"finish_reason":"stop"}]})",
       R"({"type":"delta","text":"a"} {"type":"delta","text":"b"} true)"},
      {ProviderKind::kOpenrouter, R"({"choices":[{"delta":{"content":null,"refusal":null}}]})", "false"},
      // Values of other shapes pass without effect.
      {ProviderKind::kOpenrouter, R"([1,2])", "false"},
      {ProviderKind::kAnthropic, R"("message_stop")", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(decoded(c.kind, c.event), c.result);
  }
}

// Reads `body` through a StreamReader in one chunk; the events it handed
// out (compact, one per line), then "end" or the error.
std::string read(ProviderKind kind, std::string_view body) {
  std::string out;
  try {
    StreamReader r(kind, [&](const json::Value& e) {
      out += json::dump(e) + "\n";
      // The returned value tells the reader whether this event ends the response; here an object
      // with an "end" key does. The is_object check comes first so that contains is asked of
      // objects only.
      return e.is_object() && e.contains("end");
    });
    r.push(body);
    // Handles a last line that has no line break, and fails if nothing has ended the response by
    // then.
    r.finish();
    return out + "end";
  } catch (const Error& e) {
    return out + e.full_text();
  }
}

TEST(StreamReader, FramesLinesAsTheFamilySendsThem) {
  const auto chat = ProviderKind::kOpenaiCompatible;
  // Other fields, comments and blank data give no event. [DONE] gives none either but counts as
  // the end, so finish succeeds.
  EXPECT_EQ(read(chat, "event: x\n: comment\ndata:    \ndata: {\"a\":1}\n\ndata: [DONE]\n"), "{\"a\":1}\nend");
  // Reading goes on after [DONE].
  EXPECT_EQ(read(chat, "data: [DONE]\ndata: {\"b\":2}\n"), "{\"b\":2}\nend");
  EXPECT_EQ(read(chat, "data: {\"a\":1}\n"), "{\"a\":1}\nThe provider connection ended before the response finished.");
  // An ollama line is the payload itself, "[DONE]" included.
  EXPECT_EQ(read(ProviderKind::kOllama, "{\"a\":1}\n[DONE]\n"), "{\"a\":1}\nend");
  // On a line with a break nothing is stripped for ollama, so the parser stops at the "d" in
  // column 1.
  EXPECT_EQ(read(ProviderKind::kOllama, "data: {\"a\":1}\n"), "Invalid provider stream event.: expected value at line 1 column 1");
  // The last line without a line break may leave out "data:" for every kind.
  EXPECT_EQ(read(chat, "{\"end\":1}"), "{\"end\":1}\nend");
  EXPECT_EQ(read(ProviderKind::kOllama, "data: {\"end\":1}"), "{\"end\":1}\nend");
  // The column counts within the payload, where {"a": is 5 characters. Without a line break the
  // parser's message stands alone; the same text with a break gets the prefix seen in the next
  // check.
  EXPECT_EQ(read(chat, "data: {\"a\":"), "EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(read(chat, "data: {\"a\":\n"), "Invalid provider stream event.: EOF while parsing a value at line 1 column 5");
}

TEST(StreamReader, RefusesOversizedDeepAndInvalidInput) {
  const auto chat = ProviderKind::kOpenrouter;
  // Exactly 8,000,000 bytes are read; one more fails, even inside a line.
  std::string body = "data: [DONE]\n";
  while (body.size() + 1000 <= StreamReader::kMaxResponse) body += std::string(999, ' ') + "\n";
  // The loop stops at 13 + 7,999 * 1,000 = 7,999,013 bytes, so this adds 986 spaces and a break.
  // The filler lines trim to nothing and give no events, and the [DONE] in front lets finish
  // succeed.
  body += std::string(StreamReader::kMaxResponse - body.size() - 1, ' ') + "\n";
  ASSERT_EQ(body.size(), StreamReader::kMaxResponse);
  EXPECT_EQ(read(chat, body), "end");
  EXPECT_EQ(read(chat, body + "x"), "Provider response exceeded the size limit.");

  std::string deep = "data: ";
  for (int i = 0; i < 128; ++i) deep += '[';
  // The 128th bracket trips the limit, so 127 open levels are still accepted. The parser never
  // gets as far as the missing closing brackets.
  EXPECT_EQ(read(chat, deep + "\n"), "Invalid provider stream event.: recursion limit exceeded at line 1 column 128");

  // Unlike the JSON columns, this index includes the "data: " in front: 6 bytes, then 6 more up to
  // the bad one. 0x28 is a plain "(" and cannot continue the character that 0xC3 starts.
  EXPECT_EQ(read(chat, "data: {\"t\":\"\xC3\x28\"}\n"), "invalid utf-8 sequence of 1 bytes from index 12");
  EXPECT_EQ(read(chat, std::string(StreamDecoder::kMaxPending + 1, 'x')), "Provider stream event exceeded the size limit.");
}

}  // namespace
}  // namespace tovra::provider
