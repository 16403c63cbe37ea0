// The agent transport over pipes, with a scripted method table, so ordering,
// cancellation and shutdown can be driven step by step.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main/agent.h"
#include "rt/cancel.h"
#include "rt/fd.h"
#include "support/json_write.h"

namespace {

using tovra::Error;
using tovra::main::AgentHandler;
using tovra::main::EventSink;
using tovra::main::Request;
namespace json = tovra::json;
namespace rt = tovra::rt;

// The agent on one pair of pipes. The method table:
//   echo            -> its params
//   fail            -> Error("It broke.", {"deep cause"})
//   std_fail        -> std::runtime_error
//   gate            -> event {"type":"started"}, waits for the gate, "opened"
//   block           -> event {"type":"delta","text":"a"}, waits forever
//   providers.gate  -> event (dropped), waits for the gate, {"inline":true}
class AgentRun {
 public:
  AgentRun() {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    in_write_ = in[1];
    out_read_ = out[0];
    out_write_ = out[1];
    output_ = std::make_shared<rt::Output>(out_write_);
    AgentHandler handler = [this](const Request& r, const EventSink& events) { return handle(r, events); };
    auto source = std::make_unique<tovra::harness_client::FdSource>(rt::UniqueFd(in[0]));
    loop_ = std::thread([this, source = std::move(source), handler]() mutable {
      try {
        tovra::main::run_agent_on(std::move(source), output_, handler);
      } catch (const Error& e) {
        failure_ = e;
      }
    });
  }

  ~AgentRun() {
    if (writer_.joinable()) writer_.join();
    close_input();
    if (loop_.joinable()) loop_.join();
    if (out_write_ >= 0) ::close(out_write_);
    if (out_read_ >= 0) ::close(out_read_);
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  json::Value handle(const Request& r, const EventSink& events) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(r.method);
    }
    json::Value event = json::Value::object();
    if (r.method == "echo") return r.params;
    if (r.method == "fail") throw Error("It broke.", {"deep cause"});
    if (r.method == "std_fail") throw std::runtime_error("low-level fault");
    if (r.method == "gate" || r.method == "providers.gate") {
      event["type"] = "started";
      events(event);
      gate_.wait();
      return r.method == "gate" ? json::Value("opened") : json::Value::parse(R"({"inline":true})");
    }
    if (r.method == "block") {
      event["type"] = "delta";
      event["text"] = "a";
      events(event);
      rt::sleep_for(std::chrono::hours(1));
    }
    throw Error("unexpected method " + r.method);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  void send(const std::string& text) { rt::write_all(in_write_, text); }

  // Writes from a thread of its own, for inputs larger than a pipe holds.
  void send_in_background(std::string text) {
    int fd = in_write_;
    writer_ = std::thread([fd, text = std::move(text)] {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
  }

  void close_input() {
    if (in_write_ >= 0) ::close(in_write_);
    in_write_ = -1;
  }

  // The next output line without its newline; nullopt at end of output or
  // when nothing arrives for a long while (a hang is a failure, not a wait).
  std::optional<std::string> next_line() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_read_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(out_read_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads lines until one equals `wanted`, returning every line read.
  std::vector<std::string> lines_until(const std::string& wanted) {
    std::vector<std::string> seen;
    while (auto line = next_line()) {
      seen.push_back(*line);
      if (*line == wanted) return seen;
    }
    ADD_FAILURE() << "never saw " << wanted;
    return seen;
  }

  // Ends the input and waits for the transport; returns its error, if any.
  std::optional<Error> finish() {
    if (writer_.joinable()) writer_.join();
    close_input();
    loop_.join();
    return failure_;
  }

  // Waits for the transport to end by itself (input left open).
  std::optional<Error> wait_for_end() {
    loop_.join();
    return failure_;
  }

  // Everything written after the transport ended.
  std::string rest_of_output() {
    ::close(out_write_);
    out_write_ = -1;
    std::string all = pending_;
    pending_.clear();
    while (auto line = next_line()) all += *line + "\n";
    return all + pending_;
  }

  void close_output_reader() {
    ::close(out_read_);
    out_read_ = -1;
  }

  rt::Event gate_;

 private:
  int in_write_ = -1, out_read_ = -1, out_write_ = -1;
  std::shared_ptr<rt::Output> output_;
  std::thread loop_, writer_;
  std::optional<Error> failure_;
  std::string pending_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class AgentTransport : public ::testing::Test {
 protected:
  AgentRun agent_;
};

TEST_F(AgentTransport, TasksFinishOutOfOrderAndEventsPrecedeTheirReply) {
  agent_.send(R"({"id":"a","method":"gate"})" "\n" R"({"id":"b","method":"echo","params":[1]})" "\n");
  auto first = agent_.lines_until(R"({"id":"b","type":"result","result":[1]})");
  for (const auto& line : first) EXPECT_NE(line, R"({"id":"a","type":"result","result":"opened"})");
  agent_.gate_.set();
  auto all = first;
  auto second = agent_.lines_until(R"({"id":"a","type":"result","result":"opened"})");
  all.insert(all.end(), second.begin(), second.end());
  auto event = std::find(all.begin(), all.end(), R"({"type":"started","id":"a"})");
  ASSERT_NE(event, all.end());
  EXPECT_LT(event - all.begin(), static_cast<long>(all.size()) - 1);
  EXPECT_FALSE(agent_.finish());
}

TEST_F(AgentTransport, FailuresAnswerWithTheirOwnMessageOnly) {
  agent_.send(R"({"id":"f","method":"fail"})" "\n" R"({"id":"p","method":"providers.fail"})" "\n"
       R"({"id":"s","method":"std_fail"})" "\n");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(agent_.next_line().value_or(""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"id":"f","type":"error","message":"It broke."})",
                     R"({"id":"p","type":"error","message":"unexpected method providers.fail"})",
                     R"({"id":"s","type":"error","message":"low-level fault"})",
                 }));
  EXPECT_FALSE(agent_.finish());
}

TEST_F(AgentTransport, CancelStopsARunningRequestAfterItsQueuedLines) {
  agent_.send(R"({"id":"a","method":"block"})" "\n");
  EXPECT_EQ(agent_.next_line(), R"({"type":"delta","text":"a","id":"a"})");
  agent_.send(R"({"id":"c","method":"cancel","params":{"requestId":"a"}})" "\n");
  EXPECT_EQ(agent_.next_line(), R"({"id":"a","type":"cancelled"})");
  EXPECT_EQ(agent_.next_line(), R"({"id":"c","type":"result","result":{}})");
  // A cancel frees the id at once.
  agent_.send(R"({"id":"a","method":"echo","params":"again"})" "\n");
  EXPECT_EQ(agent_.next_line(), R"({"id":"a","type":"result","result":"again"})");
  EXPECT_FALSE(agent_.finish());
  EXPECT_EQ(agent_.rest_of_output(), "");
}

TEST_F(AgentTransport, CancelWithoutARunningTargetOnlyAnswers) {
  const char* params[] = {R"({"requestId":"nobody"})", "{}", R"({"requestId":5})", "null", R"(["a"])",
                          R"("a")"};
  agent_.send(R"({"id":"a","method":"block"})" "\n");
  EXPECT_EQ(agent_.next_line(), R"({"type":"delta","text":"a","id":"a"})");
  for (const char* p : params) {
    SCOPED_TRACE(p);
    agent_.send(std::string(R"({"id":"c","method":"cancel","params":)") + p + "}\n");
    EXPECT_EQ(agent_.next_line(), R"({"id":"c","type":"result","result":{}})");
  }
  EXPECT_FALSE(agent_.finish());
  EXPECT_EQ(agent_.rest_of_output(), "");  // the blocked request was aborted silently
}

TEST_F(AgentTransport, ActiveIdIsRefusedForEveryMethodAndTheRunningRequestIsKept) {
  agent_.send(R"({"id":"a","method":"gate"})" "\n");
  EXPECT_EQ(agent_.next_line(), R"({"type":"started","id":"a"})");
  for (const char* method : {"echo", "cancel", "providers.gate"}) {
    SCOPED_TRACE(method);
    agent_.send(std::string(R"({"id":"a","method":")") + method + R"(","params":{"requestId":"a"}})" "\n");
    EXPECT_EQ(agent_.next_line(), R"({"id":"a","type":"error","message":"Request ID is already active."})");
  }
  agent_.gate_.set();
  EXPECT_EQ(agent_.next_line(), R"({"id":"a","type":"result","result":"opened"})");
  EXPECT_FALSE(agent_.finish());
}

TEST_F(AgentTransport, ProvidersMethodsRunInlineInLineOrderWithoutEvents) {
  agent_.send(R"({"id":"p","method":"providers.gate"})" "\n" R"({"id":"b","method":"echo","params":2})" "\n");
  // The loop is inside the inline method, so the next line is not read.
  for (int i = 0; i < 50 && agent_.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(agent_.calls(), std::vector<std::string>{"providers.gate"});
  agent_.gate_.set();
  EXPECT_EQ(agent_.next_line(), R"({"id":"p","type":"result","result":{"inline":true}})");
  EXPECT_EQ(agent_.next_line(), R"({"id":"b","type":"result","result":2})");
  EXPECT_FALSE(agent_.finish());
  EXPECT_EQ(agent_.rest_of_output(), "");
}

TEST_F(AgentTransport, EndOfInputAbortsTasksWritesWhatWasQueuedAndSucceeds) {
  agent_.send(R"({"id":"a","method":"block"})" "\n" R"({"id":"b","method":"block"})" "\n"
       R"({"id":"c","method":"echo","params":true})" "\n");
  auto seen = agent_.lines_until(R"({"id":"c","type":"result","result":true})");
  // Both events are queued before the input ends; none may be lost.
  while (seen.size() < 3) seen.push_back(agent_.next_line().value_or("(none)"));
  EXPECT_FALSE(agent_.finish());
  std::string rest = agent_.rest_of_output();
  for (const auto& line : seen) rest += line + "\n";
  EXPECT_NE(rest.find(R"({"type":"delta","text":"a","id":"a"})"), std::string::npos);
  EXPECT_NE(rest.find(R"({"type":"delta","text":"a","id":"b"})"), std::string::npos);
  // Aborted by the shutdown: no reply and no "cancelled" line of their own.
  EXPECT_EQ(rest.find(R"({"id":"a")"), std::string::npos);
  EXPECT_EQ(rest.find(R"({"id":"b")"), std::string::npos);
}

TEST_F(AgentTransport, WriteFailureIsTheResultOnceInputEnds) {
  agent_.close_output_reader();
  agent_.send(R"({"id":"a","method":"echo"})" "\n" R"({"id":"b","method":"echo"})" "\n");
  auto failure = agent_.finish();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "Broken pipe (os error 32)");
}

TEST_F(AgentTransport, LineOfExactlyTheBoundIsHandled) {
  std::string head = R"({"id":"big","method":"echo","params":")";
  std::string tail = "\"}\n";
  std::string line = head + std::string(3'000'000 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), 3'000'000u);
  agent_.send_in_background(line);
  EXPECT_EQ(agent_.next_line(), R"({"id":"big","type":"result","result":")" +
                                    std::string(3'000'000 - head.size() - tail.size(), 'x') + "\"}");
  EXPECT_FALSE(agent_.finish());
}

TEST_F(AgentTransport, LineOverTheBoundEndsAtOnceWithoutItsNewline) {
  // The input stays open and no newline ever comes: the bound alone ends it.
  agent_.send_in_background(R"({"id":"big","method":"echo","params":")" + std::string(3'000'000, 'x'));
  auto failure = agent_.wait_for_end();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "Protocol line exceeded its size limit.");
  EXPECT_TRUE(agent_.calls().empty());
}

struct ReadFailureCase {
  const char* name;
  std::string input;
  std::string message;
};

TEST(AgentTransportInput, ReadFailuresEndTheTransportWithoutHandlingTheLine) {
  const ReadFailureCase cases[] = {
      {"unfinished last line", R"({"id":"x","method":"echo"})", "Protocol ended in an incomplete line."},
      {"not UTF-8", "{\"id\":\"x\",\"method\":\"echo\",\"params\":\"\xff\"}\n",
       "invalid utf-8 sequence of 1 bytes from index 36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun agent;
    agent.send(c.input);
    auto failure = agent.finish();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), c.message);
    EXPECT_TRUE(agent.calls().empty());
  }
}

TEST(AgentEvent, IdIsReplacedWhereItStandsOrAddedLast) {
  struct Case {
    const char* event;
    const char* line;  // empty: dropped
  } cases[] = {
      {R"({"type":"delta","text":"a"})", R"({"type":"delta","text":"a","id":"r1"})"},
      {R"({"type":"x","id":7,"n":1})", R"({"type":"x","id":"r1","n":1})"},
      {"{}", R"({"id":"r1"})"},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto [tx, rx] = rt::unbounded<std::string>();
    tovra::main::send_agent_event("r1", tx, json::Value::parse(c.event));
    tx.reset();
    auto got = rx.recv();
    EXPECT_EQ(got.value_or(""), c.line);
  }
  // A queue whose writer is gone drops events without complaint.
  auto [tx, rx] = rt::unbounded<std::string>();
  rx.close();
  tovra::main::send_agent_event("r1", tx, json::Value::object());
}

TEST(AgentRequest, ParsesBothFormsStrictly) {
  struct Case {
    std::string line;
    bool valid;
    std::string id, method, params;  // params as compact JSON
  } cases[] = {
      {R"({"id":"r","method":"m","params":{"a":1}})", true, "r", "m", R"({"a":1})"},
      {" \t{\"id\":\"\",\"method\":\"m\"}\r\n", true, "", "m", "null"},
      {R"({"method":"m","extra":[1],"id":"r"})", true, "r", "m", "null"},
      {R"(["r1","health"])", true, "r1", "health", "null"},
      {R"(["r1","m",[2]])", true, "r1", "m", "[2]"},
      {R"(["r1","m",null,4])", false},
      {R"(["r1"])", false},
      {R"({"id":7,"method":"health"})", false},
      {R"({"id":"r","method":null})", false},
      {R"({"id":"r"})", false},
      {R"({"id":"r","method":"m","id":"s"})", false},
      {"\xEF\xBB\xBF{\"id\":\"r\",\"method\":\"m\"}", false},
      {R"({"id":"r","method":"m"} x)", false},
      {R"({"id":"r","method":"m"}{})", false},
      {"\n", false},
      {"  \n", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.valid) {
      EXPECT_THROW(Request::parse(c.line), Error);
      continue;
    }
    Request r = Request::parse(c.line);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(json::dump(r.params), c.params);
  }
}

TEST(AgentRequest, NestingStopsAt127Levels) {
  auto nested = [](int arrays) {
    return R"({"id":"r","method":"m","params":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_NO_THROW(Request::parse(nested(126)));  // 127 levels with the request itself
  EXPECT_THROW(Request::parse(nested(127)), Error);
}

TEST(AgentReply, ResultAndErrorShapes) {
  EXPECT_EQ(tovra::main::agent_reply("i", json::Value::parse(R"({"b":1,"a":2})")),
            R"({"id":"i","type":"result","result":{"b":1,"a":2}})");
  EXPECT_EQ(tovra::main::agent_reply("i", Error("Top.", {"cause"})), R"({"id":"i","type":"error","message":"Top."})");
  // A result written ahead as text stands in the line as its value would.
  for (const std::string id : {"i", "q\"\u2028\x01"}) {
    const json::Value result = json::Value::parse(R"({"models":[{"id":"a\u2029"}]})");
    EXPECT_EQ(tovra::main::agent_reply(id, json::LineText{json::dump_line(result)}),
              tovra::main::agent_reply(id, result));
  }
}

}  // namespace
