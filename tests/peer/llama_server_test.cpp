// Against a real OpenAI-compatible server: llama.cpp's own llama-server,
// serving a tiny model whose scripted weights make greedy decoding answer
// every prompt with a fixed text. The connection lists the model, and one
// turn streams through the native session and round unchanged.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/run_command.h"
#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "harness/native/round.h"
#include "harness/native/session.h"
#include "provider/client.h"
#include "provider/discovery.h"
#include "provider/stream.h"
#include "rt/child.h"
#include "support/json_write.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Both the script the model is built with and the text the tests expect. One test pastes it into a
// JSON string as it is, so it must hold no quote, backslash or control character.
constexpr const char* kAnswer = "Hello from the tiny model.";

// Binds to port 0 so that the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning, as llama-server has to bind the same port
// itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One llama-server for the whole suite, on a model made by make_gguf.
class LlamaServer : public ::testing::Test {
 protected:
  // Builds the model file, starts the server on it and polls /health until it answers 200. The
  // steps depend on each other: port_ must be set before the arguments and base() are built from
  // it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const fs::path model = *dir_ / "bigram.gguf";
    auto made = test::run_command({TOVRA_MAKE_GGUF, "--vocab", std::string(TOVRA_LLAMA_MODELS_DIR) + "/ggml-vocab-gpt-2.gguf",
                                   "--out", model.string(), "--embd", "16", "--heads", "2", "--layers", "1",
                                   "--name", "tiny-bigram", "--script", kAnswer});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    port_ = free_port();
    rt::ChildOptions options;
    options.program = TOVRA_LLAMA_SERVER;
    // The first argument repeats the program, as argv[0]. The alias is the model id that the tests
    // look for, and temperature 0 makes decoding greedy, which the scripted weights rely on.
    options.args = {TOVRA_LLAMA_SERVER, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port_),
                    "--alias", "tiny-bigram", "-c", "512", "-np", "1", "-t", "1", "--temp", "0"};
    options.stdout_mode = rt::Stdio::null;
    options.new_process_group = true;
    server_ = new rt::Child(rt::Child::spawn(options));
    // Loading takes a moment; a busy machine may take many.
    net::Client http = provider::client();
    // 600 tries with 100 ms between them give the server at least a minute. A refused connection
    // arrives as an Error and any status but 200 is ignored; both just lead to the next try.
    for (int i = 0; i < 600; ++i) {
      try {
        net::Request health;
        health.url = Url::parse(base() + "/health");
        if (http.send(health).status() == 200) return;
      } catch (const Error&) {
      }
      // Once try_wait() yields a result, more polling is pointless, and the suite fails now
      // instead of after the full minute.
      if (server_->try_wait()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "llama-server did not become ready";
  }
  static void TearDownTestSuite() {
    // server_ is still null if making the model failed, as the assertion there returns before the
    // spawn. The child is waited for before dir_, which holds its model file, is deleted.
    if (server_) {
      server_->kill();
      server_->wait();
    }
    delete server_;
    delete dir_;
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port_); }

  // Made anew on each call but with the same fixed id, so the request and the session in a test
  // refer to one connection. It reads port_ through base() and is of use only after
  // SetUpTestSuite.
  static config::Connection connection() {
    config::Connection c;
    c.id = *Uuid::parse("0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a");
    c.name = "Peer";
    c.provider = config::ProviderKind::kOpenaiCompatible;
    c.stored_base_url = base() + "/v1";
    c.model_id = "tiny-bigram";
    return c;
  }

  static test::TempDir* dir_;
  static rt::Child* server_;
  static int port_;
};

test::TempDir* LlamaServer::dir_ = nullptr;
rt::Child* LlamaServer::server_ = nullptr;
int LlamaServer::port_ = 0;

TEST_F(LlamaServer, DiscoveryListsTheServedModel) {
  auto models = provider::discover_models(connection(), std::nullopt);
  ASSERT_EQ(models.size(), 1u) << json::dump(provider::to_json(models));
  EXPECT_EQ(models[0].id, "tiny-bigram");
  EXPECT_EQ(models[0].display_name, "tiny-bigram");
}

TEST_F(LlamaServer, OneTurnStreamsThroughSessionAndRound) {
  provider::ChatRequest request;
  request.connection_id = connection().id.to_string();
  request.model = "tiny-bigram";
  request.messages = {provider::Message{"user", "Say something.", {}}};
  harness::native::Session session(connection(), request, "You are a test.");
  session.set_tools({});

  // The body as the session builds it, and the same body asking for usage,
  // which this server sends only when asked (stream_options).
  for (bool ask_usage : {false, true}) {
    SCOPED_TRACE(ask_usage ? "with stream_options" : "as built");
    // Taken from the session on each pass, so that stream_options is added to a local value and
    // not to the session.
    Value body = session.request_body();
    if (ask_usage) body["stream_options"] = json::parse(R"({"include_usage":true})");
    net::Client http = provider::client();
    net::Request post;
    post.method = "POST";
    post.url = Url::parse(connection().base_url() + "/" + session.path());
    post.headers = {{"Content-Type", "application/json"}};
    post.body = json::dump(body);
    provider::authenticate(post, session.kind(), std::nullopt);
    net::Response response = provider::check_response(provider::send(http, post));

    std::string text;
    std::vector<Value> usages;
    harness::native::Round round;
    // Each event goes two ways: decode_stream turns it into text and usage entries, and round
    // collects it for the final message. The end flag is kept in a variable so that round also
    // gets the last event before the callback returns.
    provider::read_stream(session.kind(), response, [&](const Value& event) {
      const bool end = provider::decode_stream(session.kind(), event, [&](Value e) {
        if (e["type"] == "delta") text += e["text"].get<std::string>();
        if (e["type"] == "usage") usages.push_back(e["usage"]);
      });
      round.push(session.kind(), event);
      return end;
    });
    // The deltas are joined first, so the test does not depend on how the server splits its
    // answer.
    EXPECT_EQ(text, kAnswer);
    if (ask_usage) {
      ASSERT_EQ(usages.size(), 1u);
      // The server's own counts, copied through unchanged.
      EXPECT_TRUE(usages[0]["completion_tokens"].is_number_unsigned()) << json::dump(usages[0]);
      EXPECT_TRUE(usages[0]["prompt_tokens"].is_number_unsigned()) << json::dump(usages[0]);
    } else {
      EXPECT_TRUE(usages.empty());
    }
    ASSERT_TRUE(round.complete());
    // finish() is called on an rvalue, so round is not to be used after this; complete() has to be
    // asked before.
    auto out = std::move(round).finish(session.kind());
    EXPECT_TRUE(out.calls.empty());
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(json::dump(out.messages[0]), std::string(R"({"role":"assistant","content":")") + kAnswer + "\"}");
    // Only the first pass appends its answer. The conversation then counts 3: the "You are a
    // test." text, the user's message and the answer. out.messages is moved from here, so the
    // checks on it come first.
    if (!ask_usage) {
      session.append(std::move(out.messages));
      EXPECT_EQ(session.conversation().size(), 3u);
    }
  }
}

// `tovra models` and `tovra chat` through the real executables, with the
// server saved as an "openai-compatible" connection without a key: the chat
// goes through the harness child, its session and its agent loop.
TEST_F(LlamaServer, TovraListsItAndChatsWithItThroughTheCommandLine) {
  test::SecretServiceSandbox keyring;
  test::TempDir home;
  const std::string tovra = std::string(TOVRA_BIN_DIR) + "/tovra";
  // The commands run through env, which sets these variables for the child alone and leaves the
  // test process as it was.
  const std::vector<std::string> env = {"env", "TOVRA_DATA_DIR=" + (home / "data").string(),
                                        "TOVRA_MODELS_DIR=" + (home / "models").string(), "HOME=" + home.path().string(),
                                        "TOVRA_KEYCHAIN_SERVICE=test.tovra.peer"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = env;
    argv.push_back(tovra);
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv);
  };
  // Each command is a process of its own. The connection saved here is found by the later ones
  // because with() gives them the same data folder.
  auto added = with({"add-provider", "--name", "Peer", "--provider", "openai-compatible", "--base-url", base() + "/v1",
                     "--model", "tiny-bigram"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  auto listed = with({"models", "--connection", "Peer"});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  // rfind with position 0 can match only at the start, so this is a prefix test: the output may go
  // on with more fields after displayName.
  EXPECT_EQ(listed.output.rfind("[\n  {\n    \"id\": \"tiny-bigram\",\n    \"displayName\": \"tiny-bigram\"", 0), 0u)
      << listed.output;

  auto chat = with({"chat", "--connection", "Peer", "Say something."});
  EXPECT_EQ(chat.exit_code, 0) << chat.output;
  // An exact match: the answer and one newline, with nothing else in the collected output.
  EXPECT_EQ(chat.output, std::string(kAnswer) + "\n");
}

}  // namespace
}  // namespace tovra
