// Outside input of the shapes whose work once grew with the square of their
// size, each at its bound, against plain input of the same size through the
// same code, to see that the work stays linear.
//
//   outside_input_bench ROW SIDE [DIR]
//
// SIDE is "shape" (the row's bulky input) or "plain" (its plain reference).
// ROW is one of:
//   details        a chat stream of reasoning details, each with an index
//                  of its own; plain: chat text in small pieces
//   detail_members one reasoning detail of very many members, sent twice
//   usage          usage objects of very many members
//   call_fragments tool-call name and arguments in fragments of 80 to 200
//                  bytes (chat)
//   text_fragments text, thinking and signature in fragments of 80 to 200
//                  bytes (Anthropic)
//   deep_path      create_file of a path a/a/.../x under the arguments
//                  bound; plain: a path of one long name of the same size
//   near_match     edit_file whose old_text nearly matches at every place
//                  of a 262,144-byte file; plain: one that misses at once
//   instructions   decision instructions as JSON object text with a \u
//                  escape near the request bound; plain: array text of the
//                  same size
// The collide_ rows feed keys (or reasoning-detail types) crafted to share
// one std::hash value (tests/common/colliding_keys.h); plain: as many plain
// keys of the same length, through the same code:
//   collide_parse    one chunk's object of 29,998 keys, the parser alone
//   collide_listing  a document shaped as a model listing, of 213,722
//                    members (32 MiB), parsed into a tree
//   collide_types    44,000 reasoning details of index 0 and keys as their
//                    types, 256 to a chunk (stream)
//   collide_members  one reasoning detail of 55,860 members, 256 to a chunk
//                    (stream)
//   collide_usage    usage of 55,971 members, 256 to a chunk (stream)
//   collide_request  the agent's request line, params of 22,556 keys
//   collide_state    a decision request whose state holds 15,998 keys,
//                    read and checked as the decision harness does
// Stream rows go through the stream reader, the event decoder, the turn's
// sink and the round, as a turn reads its stream (each about 7.9 MB, under
// the response bound, every line under the decoder's line bound); the file
// rows run the tool in DIR (a project folder); the decision row restores
// the instructions' text as the decider does. Prints the seconds of one run;
// what the input is made from is left out of the time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <mevaro_decision/decider.h>

#include "common/colliding_keys.h"
#include "decision/request.h"
#include "harness/native/round.h"
#include "harness/turn.h"
#include "main/agent.h"
#include "provider/stream.h"
#include "support/error.h"
#include "support/json.h"
#include "support/json_write.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace {

using tovra::json::Value;
using tovra::config::ProviderKind;

// A stream body just under the response bound.
constexpr std::size_t kBody = 7'900'000;
// Longest line of a stream body, under the decoder's bound.
constexpr std::size_t kLine = 3'900'000;

std::string data_line(const Value& payload) { return "data: " + tovra::json::dump(payload) + "\n\n"; }

Value chat_chunk(Value delta) {
  return {{"choices", Value::array({{{"index", 0}, {"delta", std::move(delta)}}})}};
}

// The end of a chat turn.
std::string chat_end() {
  return data_line({{"choices", Value::array({{{"index", 0}, {"delta", Value::object()}, {"finish_reason", "stop"}}})}}) +
         "data: [DONE]\n\n";
}

// The body of chat chunks made by `next` (called with a running count)
// until the body holds about `bytes`, then the end of the turn.
std::string chat_body(std::size_t bytes, const std::function<std::string(std::size_t)>& next) {
  std::string body;
  for (std::size_t i = 0; body.size() + 200 < bytes; ++i) body += next(i);
  return body + chat_end();
}

// Plain chat text in pieces of 4 to 80 bytes.
std::string plain_body(std::size_t bytes) {
  return chat_body(bytes, [](std::size_t i) { return data_line(chat_chunk({{"content", std::string(4 + i % 77, 'w')}})); });
}

// Members "k0", "k1", ... with small values, as object text without its
// braces, until it holds about `bytes`; in reverse order when `reverse`.
std::string wide_members(std::size_t bytes, bool reverse) {
  std::size_t n = 0;
  for (std::size_t size = 0; size < bytes; ++n) size += std::to_string(n).size() + 8;
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = reverse ? n - 1 - k : k;
    out += (k ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 1000 + reverse);
  }
  return out;
}

std::string stream_input(const std::string& row) {
  if (row == "details") {
    // 1,000 details to an event, every one with an index of its own.
    std::size_t index = 0;
    return chat_body(kBody, [&](std::size_t) {
      Value details = Value::array();
      for (int i = 0; i < 1000; ++i, ++index)
        details.push_back({{"type", "reasoning.text"}, {"index", index}, {"text", "r"}});
      return data_line(chat_chunk({{"reasoning_details", std::move(details)}}));
    });
  }
  // Object text written directly: Value's operator[] looks through the
  // members it has, which is the very cost under measure.
  if (row == "detail_members") {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_details\":[{\"index\":0,\"type\":\"t\",\"text\":\"a\"," +
           wide_members(kLine - 200, false) + "}]}}]}\n\n" +
           "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_details\":[{\"text\":\"b\"," + wide_members(kLine - 200, true) +
           ",\"index\":0,\"type\":\"t\"}]}}]}\n\n" + chat_end();
  }
  if (row == "usage") {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}],\"usage\":{" + wide_members(kLine - 200, false) +
           "}}\n\n" + "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"b\"}}],\"usage\":{" +
           wide_members(kLine - 200, true) + "}}\n\n" + chat_end();
  }
  if (row == "call_fragments") {
    return chat_body(kBody, [](std::size_t i) {
      const std::string piece(80 + i % 121, 'x');
      Value call = {{"index", 0}, {"function", {{i % 2 ? "arguments" : "name", piece}}}};
      if (i == 0) call["id"] = "call_1";
      return data_line(chat_chunk({{"tool_calls", Value::array({call})}}));
    });
  }
  // text_fragments
  std::string body = data_line({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
                     data_line({{"type", "content_block_start"}, {"index", 1},
                                {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
  for (std::size_t i = 0; body.size() < kBody - 200; ++i) {
    const std::string piece(80 + i % 121, 'x');
    const int kind = int(i % 3);
    const char* type = kind == 0 ? "text_delta" : kind == 1 ? "thinking_delta" : "signature_delta";
    const char* member = kind == 0 ? "text" : kind == 1 ? "thinking" : "signature";
    body += data_line({{"type", "content_block_delta"}, {"index", kind == 0 ? 0 : 1}, {"delta", {{"type", type}, {member, piece}}}});
  }
  return body + data_line({{"type", "message_stop"}});
}

// Reads `body` as a turn reads its stream, in chunks as the network hands
// them over; returns the events seen.
std::size_t read_turn(ProviderKind kind, const std::string& body) {
  Value usage = Value::object();
  tovra::harness::TurnSink sink{"", &usage};
  tovra::harness::native::Round round;
  const tovra::provider::StreamSink to_sink = [&sink](Value event) { tovra::harness::forward_event(sink, std::move(event)); };
  std::size_t events = 0;
  tovra::provider::StreamReader reader(kind, [&](const Value& event) {
    ++events;
    const bool ended = tovra::provider::decode_stream(kind, event, to_sink);
    round.push(kind, event);
    return ended;
  });
  for (std::size_t at = 0; at < body.size(); at += 16'384) reader.push(std::string_view(body).substr(at, 16'384));
  reader.finish();
  try {
    std::move(round).finish(kind);
  } catch (const tovra::Error&) {
    // Arguments past their bound are refused at the end, as in a turn.
  }
  return events;
}

// Arguments for the tool rows, and the tool.
Value tool_input(const std::string& row, const std::string& side, const std::string& dir, std::string& tool) {
  if (row == "deep_path") {
    tool = "create_file";
    constexpr std::size_t kPath = 590'000;
    std::string path;
    if (side == "shape") {
      while (path.size() < kPath) path += "a/";
    } else {
      path.assign(kPath, 'a');
      path += "/";
    }
    return {{"path", path + "x"}, {"content", "x"}};
  }
  tool = "edit_file";
  // A file of one repeated byte and an old_text of half its size that
  // differs only in its last byte; the plain one differs in its first.
  constexpr std::size_t kFile = 262'144;
  std::ofstream(dir + "/near.txt", std::ios::binary) << std::string(kFile, 'a');
  std::string old_text(kFile / 2, 'a');
  (side == "shape" ? old_text.back() : old_text.front()) = 'b';
  return {{"path", "near.txt"}, {"old_text", old_text}, {"new_text", "c"}};
}

// Instructions text as the decision request carries it: JSON object text
// of very many members with one \u escape, as json.dumps writes it, or the
// array text of the same bytes (each ": " a ", ").
std::string instructions_text(const std::string& side) {
  constexpr std::size_t kText = 1'900'000;
  const bool object = side == "shape";
  std::string text = object ? "{\"e\": \"\\u00e9\"" : "[\"\\u00e9\"";
  for (std::size_t i = 0; text.size() < kText; ++i)
    text += ", \"" + std::to_string(i) + (object ? "\": 0" : "\", 0");
  return text + (object ? "}" : "]");
}

// `count` keys for `side`: colliding for the shape, plain for its reference.
std::vector<std::string> keys_for(const std::string& side, std::size_t count) {
  return side == "shape" ? tovra::test::colliding_keys(count) : tovra::test::plain_keys(count);
}

// The stream of a collide_ stream row: chunks of 256 keys each.
std::string colliding_stream(const std::string& row, const std::vector<std::string>& keys) {
  std::string body;
  if (row == "collide_members")
    body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_details\":[{\"index\":0,\"type\":\"t\",\"text\":\"a\"}]}}]}\n\n";
  for (std::size_t at = 0; at < keys.size(); at += 256) {
    const std::size_t to = std::min(keys.size(), at + 256);
    if (row == "collide_types") {
      std::string details;
      for (std::size_t i = at; i < to; ++i)
        details += (i > at ? ",{\"type\":\"" : "{\"type\":\"") + keys[i] + "\",\"index\":0,\"text\":\"r\"}";
      body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_details\":[" + details + "]}}]}\n\n";
    } else if (row == "collide_members") {
      body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_details\":[{\"index\":0,\"type\":\"t\"," +
              tovra::test::members_text(keys, at, to) + "}]}}]}\n\n";
    } else {
      body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}],\"usage\":{" + tovra::test::members_text(keys, at, to) +
              "}}\n\n";
    }
  }
  return body + chat_end();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROW shape|plain [DIR]\n", argv[0]);
    return 2;
  }
  const std::string row = argv[1], side = argv[2], dir = argc > 3 ? argv[3] : ".";
  if (side != "shape" && side != "plain") {
    std::fprintf(stderr, "unknown side %s\n", side.c_str());
    return 2;
  }
  // The turn writes its text events to standard output: keep them out of
  // the figure.
  FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
  const int null = open("/dev/null", O_WRONLY);
  if (!figures || null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
  std::size_t seen = 0;
  std::chrono::steady_clock::time_point start;
  try {
    if (row == "details" || row == "detail_members" || row == "usage" || row == "call_fragments" ||
        row == "text_fragments") {
      const ProviderKind kind = row == "text_fragments" && side == "shape" ? ProviderKind::kAnthropic
                                                                            : ProviderKind::kOpenaiCompatible;
      std::string body = stream_input(row);
      if (side == "plain") body = plain_body(body.size());
      start = std::chrono::steady_clock::now();
      seen = read_turn(kind, body);
    } else if (row == "deep_path" || row == "near_match") {
      const auto registry = tovra::tools::Workspace::register_tools(tovra::tools::Workspace::open(dir));
      std::string tool;
      Value arguments = tool_input(row, side, dir, tool);
      start = std::chrono::steady_clock::now();
      const auto out = registry.find(tool)->call(std::move(arguments));
      // Every side fails (no parent folder; no single match): the time is
      // what finding that out takes.
      seen = out.failed();
    } else if (row == "instructions") {
      const std::string text = instructions_text(side);
      start = std::chrono::steady_clock::now();
      seen = mevaro_decision::decider::restore_instructions(text).size();
    } else if (row == "collide_types" || row == "collide_members" || row == "collide_usage") {
      const std::size_t count = row == "collide_types" ? 44'000 : row == "collide_members" ? 55'860 : 55'971;
      const std::string body = colliding_stream(row, keys_for(side, count));
      start = std::chrono::steady_clock::now();
      seen = read_turn(ProviderKind::kOpenaiCompatible, body);
    } else if (row == "collide_parse" || row == "collide_listing") {
      const bool listing = row == "collide_listing";
      const auto keys = keys_for(side, listing ? 213'722 : 29'998);
      const std::string text = (listing ? "{\"data\":[{\"id\":\"m1\"}]," : "{") + tovra::test::members_text(keys) + "}";
      start = std::chrono::steady_clock::now();
      seen = tovra::json::parse(text).size();
    } else if (row == "collide_request") {
      const std::string line = "{\"id\":\"1\",\"method\":\"providers.list\",\"params\":{" +
                               tovra::test::members_text(keys_for(side, 22'556)) + "}}";
      start = std::chrono::steady_clock::now();
      seen = tovra::main::Request::parse(line).params.size();
    } else if (row == "collide_state") {
      const std::string text = "{\"state\":{" + tovra::test::members_text(keys_for(side, 15'998)) +
                               "},\"model\":\"quov-latest\",\"questions\":{\"n\":{\"type\":\"noul\",\"instructions\":\"i\"}}}";
      start = std::chrono::steady_clock::now();
      const auto request = tovra::decision::DecisionRequest::from_json_text(text);
      request.validate();
      seen = request.state.size();
    } else {
      std::fprintf(stderr, "unknown row %s\n", row.c_str());
      return 2;
    }
  } catch (const tovra::Error& e) {
    std::fprintf(stderr, "%s\n", e.full_text().c_str());
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::fprintf(figures, "%.6f\n", took.count());
  std::fclose(figures);
  return seen == 0;
}
