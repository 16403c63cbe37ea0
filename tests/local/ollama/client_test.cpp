// `tovra local-models serve` with installed scripted models, driven by the
// npm ollama client, raw sockets, and in managed mode by the supervisor's
// protocol on standard input and output.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/gguf_models.h"
#include "local/ollama/server_process.h"
#include "support/json.h"

using namespace tovra::test;
using tovra::json::Value;

namespace {

// tiny-hello answers "Hello world", or {"a":1} when a grammar refuses
// "Hello"; tiny-loop repeats " la di" until its limit; tiny-missing is in the
// catalog but not installed; tiny-broken is installed but does not load.
class Models : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ServeEnvironment({{"tiny-hello", "hello.gguf"}, {"tiny-loop", "loop.gguf"},
                                 {"tiny-missing", "missing.gguf"}, {"tiny-broken", "broken.gguf"}});
    std::ofstream(env_->models_dir() / "broken.gguf") << "not a model";
    auto hello = qwen_chat_flags({"Hello", " world"});
    add_json_runner_up(hello);
    make_gguf(env_->models_dir(), "hello.gguf", hello);
    auto loop = qwen_chat_flags({" la", " di"});
    loop.push_back("--loop");
    make_gguf(env_->models_dir(), "loop.gguf", loop);
    ::setenv("NODE_PATH", TOVRA_OLLAMA_JS, 1);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static ServeEnvironment* env_;
};
ServeEnvironment* Models::env_ = nullptr;

// One scenario of ollama_client.cjs; its JSON line.
Value client(const ServeProcess& server, const std::string& scenario) {
  auto r = run_command({"node", TOVRA_OLLAMA_CLIENT, server.url(), scenario, "tiny-hello", "tiny-loop"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The last line is the scenario's; the client may log before it.
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  try {
    return Value::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
  } catch (...) {
    ADD_FAILURE() << scenario << ": " << r.output;
    return Value();
  }
}

TEST_F(Models, TheOllamaClientListsChatsAndGenerates) {
  ServeProcess server(*env_);
  const Value list = client(server, "list");
  ASSERT_EQ(list["models"].size(), 3u) << list.dump();
  EXPECT_EQ(list["models"][0]["name"], "tiny-hello");
  EXPECT_EQ(list["models"][1]["details"]["format"], "gguf");

  const Value chat = client(server, "chat");
  EXPECT_EQ(chat["message"]["content"], "Hello world") << chat.dump();
  EXPECT_EQ(chat["done"], true);
  EXPECT_EQ(chat["done_reason"], "stop");
  EXPECT_GT(chat["prompt_eval_count"].get<int>(), 0);

  const Value chat_stream = client(server, "chat_stream");
  EXPECT_EQ(chat_stream["text"], "Hello world") << chat_stream.dump();
  EXPECT_EQ(chat_stream["last"]["done"], true);
  EXPECT_EQ(chat_stream["lines"], 3);  // "Hello", " world", the final line

  const Value generate = client(server, "generate");
  EXPECT_EQ(generate["response"], "Hello world") << generate.dump();
  const Value generate_stream = client(server, "generate_stream");
  EXPECT_EQ(generate_stream["text"], "Hello world") << generate_stream.dump();
  EXPECT_EQ(generate_stream["last"]["done_reason"], "stop");
}

TEST_F(Models, TheOllamaClientSeesRefusals) {
  ServeProcess server(*env_);
  const Value unknown = client(server, "unknown");
  EXPECT_EQ(unknown["message"], "Model is not installed") << unknown.dump();
  EXPECT_EQ(unknown["status"], 404);
  const Value unsupported = client(server, "unsupported");
  EXPECT_EQ(unsupported["message"], "Only temperature: 0 is supported");
  EXPECT_EQ(unsupported["status"], 400);
  // A second generation while one streams is refused at once; the list
  // still answers meanwhile.
  const Value busy = client(server, "busy");
  EXPECT_EQ(busy["second"]["status"], 503) << busy.dump();
  EXPECT_EQ(busy["second"]["message"], "A Tovra local model is already generating");
  EXPECT_EQ(busy["tagsWhileBusy"], 3);
  // An aborted stream frees the server for the next generation.
  const Value abort = client(server, "abort");
  EXPECT_EQ(abort["error"], "AbortError") << abort.dump();
  EXPECT_EQ(abort["recovered"], true);
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(Models, OutputLimitAndContextReplacement) {
  ServeProcess server(*env_);
  const std::string body = R"({"model":"tiny-loop","stream":false,"options":{"num_predict":5,"num_ctx":512},)"
                           R"("messages":[{"role":"user","content":"go"}]})";
  const std::string answer = http_exchange(
      server.port, "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const Value v = Value::parse(body_of(answer));
  EXPECT_EQ(v["done_reason"], "length");
  EXPECT_EQ(v["eval_count"], 5);
  EXPECT_EQ(v["message"]["content"], " la di la di la");
}

// The text of a streamed (NDJSON) or whole answer of /api/chat or
// /api/generate; "<field missing>" and the line when a line lacks it.
std::string answer_text(const std::string& answer, bool chat, bool stream) {
  auto text_of = [&](const Value& v) {
    const Value& t = chat ? v["message"]["content"] : v["response"];
    return t.is_string() ? t.get<std::string>() : std::string("<field missing> ") + v.dump();
  };
  if (!stream) return text_of(Value::parse(body_of(answer)));
  std::string text, rest = body_of(answer);
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
    text += text_of(Value::parse(rest.substr(0, nl)));
  }
  return text;
}

TEST_F(Models, FormatJsonGetsExactlyOneJsonValue) {
  ServeProcess server(*env_);
  for (const bool chat : {true, false}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(chat ? "chat" : "generate") + (stream ? ", streamed" : ""));
      const std::string body = std::string(R"({"model":"tiny-hello","format":"json","stream":)") +
                               (stream ? "true" : "false") +
                               (chat ? R"(,"messages":[{"role":"user","content":"Say hello"}]})"
                                     : R"(,"prompt":"Say hello"})");
      const std::string answer = http_exchange(server.port, std::string("POST /api/") + (chat ? "chat" : "generate") +
                                                                " HTTP/1.1\r\nContent-Length: " +
                                                                std::to_string(body.size()) + "\r\n\r\n" + body);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_EQ(answer.find("invalid JSON"), std::string::npos) << answer;
      const std::string text = answer_text(answer, chat, stream);
      EXPECT_NO_THROW(Value::parse(text)) << text;
      EXPECT_EQ(text, R"({"a":1})");
    }
  }
}

TEST_F(Models, AModelThatDoesNotLoad) {
  ServeProcess server(*env_);
  const std::string whole = R"({"model":"tiny-broken","stream":false,"messages":[["user","hi"]]})";
  std::string answer = http_exchange(
      server.port, "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_EQ(body_of(answer), R"({"error":"Could not load the installed GGUF with llama.cpp"})");
  const std::string streamed = R"({"model":"tiny-broken","prompt":"hi"})";
  answer = http_exchange(server.port, "POST /api/generate HTTP/1.1\r\nContent-Length: " +
                                          std::to_string(streamed.size()) + "\r\n\r\n" + streamed);
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\nConnection: "
            "close\r\n\r\n{\"error\":\"Could not load the installed GGUF with llama.cpp\"}\n");
}

TEST_F(Models, TerminationDuringAGeneration) {
  ServeProcess server(*env_);
  const std::string body = R"({"model":"tiny-loop","messages":[["user","hi"]],"options":{"num_predict":2048}})";
  int fd = connect_to(server.port);
  send_all(fd, "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  char buf[4096];
  std::string streamed;
  while (streamed.find("}\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    streamed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.child->out(), "");
  streamed += read_all(fd);
  ::close(fd);
  EXPECT_EQ(streamed.find("\"done\":true"), std::string::npos);
}

// The server started on one CPU of this thread's mask, so that it runs one
// inference thread: hundreds of requests stay quick on a busy machine.
std::unique_ptr<ServeProcess> serve_on_one_cpu(const ServeEnvironment& env) {
  cpu_set_t mask, one;
  EXPECT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto server = std::make_unique<ServeProcess>(env);
  EXPECT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
  return server;
}

TEST_F(Models, BackToBackRequestsAreNeverRefused) {
  const std::unique_ptr<ServeProcess> started = serve_on_one_cpu(*env_);
  const ServeProcess& server = *started;
  for (const bool stream : {false, true}) {
    const std::string body = std::string(R"({"model":"tiny-hello","stream":)") + (stream ? "true" : "false") +
                             R"(,"messages":[{"role":"user","content":"hi"}]})";
    const std::string request =
        "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int refused = 0;
    // Each request goes out the moment the answer before it is whole, on a
    // fresh connection, as sequential clients send theirs.
    for (int i = 0; i < 300; ++i) {
      int fd = connect_to(server.port);
      ASSERT_GE(fd, 0);
      send_all(fd, request);
      const std::string answer = read_answer(fd);
      ::close(fd);
      if (answer.starts_with("HTTP/1.1 503")) ++refused;
      else ASSERT_EQ(answer_text(answer, true, stream), "Hello world") << answer;
    }
    EXPECT_EQ(refused, 0) << (stream ? "streamed" : "whole");
  }
}

// Streams a request on its own connection; returns the lines it received.
std::vector<std::string> stream_lines(int port, const std::string& body) {
  int fd = connect_to(port);
  send_all(fd, "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string all = read_all(fd);
  ::close(fd);
  std::vector<std::string> lines;
  std::string rest = all.find("\r\n\r\n") == std::string::npos ? all : all.substr(all.find("\r\n\r\n") + 4);
  if (!all.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson")) return {all};
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) lines.push_back(rest.substr(0, nl));
  return lines;
}

std::string chat_body(const std::string& model, const std::string& extra = "") {
  return R"({"model":")" + model + R"(","messages":[["user","hi"]])" + extra + "}";
}

TEST_F(Models, ManagedStartsStopsAndAnswersLoadRequests) {
  ServeProcess server(*env_, {"--managed"});
  AgentChild& app = *server.child;
  ASSERT_TRUE(app.next_line());  // the service line
  auto next = [&] { return app.next_line().value_or("<end>"); };

  app.send(R"({"action":"start","modelId":"tiny-hello"})" "\n");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-hello","status":"starting"})");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-hello","status":"running"})");
  app.send(R"(["start","tiny-hello"])" "\n");  // already loaded: no second load
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-hello","status":"starting"})");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-hello","status":"running"})");
  // A running model answers without asking the app.
  auto lines = stream_lines(server.port, chat_body("tiny-hello"));
  ASSERT_EQ(lines.size(), 3u) << (lines.empty() ? "" : lines[0]);

  app.send(R"({"action":"start","modelId":"tiny-missing"})" "\n");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-missing","status":"starting"})");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-missing","status":"failed","error":"Tiny tiny-missing is not )"
                    R"(installed. Choose it in the chat model picker or open Models → Local Models to download it."})");

  // A model that does not run: the request asks the app, which denies it.
  std::vector<std::string> denied;
  std::thread waiting([&] { denied = stream_lines(server.port, chat_body("tiny-loop")); });
  EXPECT_EQ(next(), R"({"type":"loadRequested","modelId":"tiny-loop"})");
  app.send(R"({"action":"deny","modelId":"tiny-loop"})" "\n");
  waiting.join();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_TRUE(denied[0].starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << denied[0];
  EXPECT_TRUE(denied[0].ends_with(R"({"error":"Model start was cancelled"})"));

  // Asked again, the app starts it and the request goes on.
  std::vector<std::string> started;
  waiting = std::thread([&] { started = stream_lines(server.port, chat_body("tiny-loop", R"(,"options":{"num_predict":4})")); });
  EXPECT_EQ(next(), R"({"type":"loadRequested","modelId":"tiny-loop"})");
  app.send(R"({"action":"start","modelId":"tiny-loop"})" "\n");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-loop","status":"starting"})");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-loop","status":"running"})");
  waiting.join();
  ASSERT_EQ(started.size(), 5u);
  EXPECT_EQ(Value::parse(started.back())["done_reason"], "length");

  // A start that fails answers the waiting request with the whole chain.
  std::vector<std::string> failed;
  waiting = std::thread([&] { failed = stream_lines(server.port, chat_body("tiny-broken")); });
  EXPECT_EQ(next(), R"({"type":"loadRequested","modelId":"tiny-broken"})");
  app.send(R"({"action":"start","modelId":"tiny-broken"})" "\n");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-broken","status":"starting"})");
  const Value status = Value::parse(next());
  EXPECT_EQ(status["status"], "failed");
  const std::string chain = status["error"].get<std::string>();
  EXPECT_TRUE(chain.starts_with("Could not load the installed GGUF with llama.cpp: ")) << chain;
  waiting.join();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(Value::parse(body_of(failed[0]))["error"], chain);

  // A stop while a request waits for its model closes that request unanswered.
  std::vector<std::string> dropped;
  waiting = std::thread([&] { dropped = stream_lines(server.port, chat_body("tiny-broken")); });
  EXPECT_EQ(next(), R"({"type":"loadRequested","modelId":"tiny-broken"})");
  app.send(R"({"action":"stop","modelId":"tiny-broken"})" "\n");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-broken","status":"stopped"})");
  waiting.join();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "");

  // A stop during a long generation ends its stream without a final line.
  const std::string long_body = chat_body("tiny-loop", R"(,"options":{"num_predict":2048})");
  int fd = connect_to(server.port);
  send_all(fd, "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(long_body.size()) + "\r\n\r\n" +
                   long_body);
  std::string streamed;
  char buf[4096];
  while (streamed.find("}\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    streamed.append(buf, static_cast<size_t>(n));
  }
  app.send(R"({"action":"stop","modelId":"tiny-loop"})" "\n");
  EXPECT_EQ(next(), R"({"type":"model","modelId":"tiny-loop","status":"stopped"})");
  streamed += read_all(fd);
  ::close(fd);
  ASSERT_TRUE(streamed.ends_with("}\n")) << streamed.substr(0, 300);
  streamed.pop_back();
  EXPECT_EQ(Value::parse(streamed.substr(streamed.rfind('\n') + 1))["done"], false);

  server.stopped = true;
  EXPECT_EQ(app.wait(true), 0);
}

// A request sent behind a streamed one is never read, yet the stream still
// ends with its final line and an orderly close: closing with it unread
// would reset the connection.
TEST_F(Models, ARequestBehindAStreamLeavesTheStreamWholeAndClosedCleanly) {
  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "managed" : "plain");
    ServeProcess server(*env_, managed ? std::vector<std::string>{"--managed"} : std::vector<std::string>{});
    if (managed) {
      ASSERT_TRUE(server.child->next_line());  // the service line
      server.child->send(R"({"action":"start","modelId":"tiny-loop"})" "\n");
      ASSERT_TRUE(server.child->next_line());  // starting
      ASSERT_EQ(server.child->next_line(), R"({"type":"model","modelId":"tiny-loop","status":"running"})");
    }
    const std::string body = chat_body("tiny-loop", R"(,"options":{"num_predict":8})");
    const int fd = connect_to(server.port);
    send_all(fd, "POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Once the answer has begun, the request was read whole.
    std::string streamed = read_until(fd, [](const std::string& out) { return out.find("}\n") != std::string::npos; });
    send_all(fd, "GET /api/tags HTTP/1.1\r\n\r\n");
    bool reset = true;
    streamed += read_all(fd, &reset);
    ::close(fd);
    EXPECT_FALSE(reset);
    ASSERT_TRUE(streamed.ends_with("}\n")) << streamed.substr(0, 300);
    streamed.pop_back();
    const Value last = Value::parse(streamed.substr(streamed.rfind('\n') + 1));
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["eval_count"], 8);
  }
}

}  // namespace
