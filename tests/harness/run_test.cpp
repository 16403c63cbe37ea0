// The run after the entry's checks: the run options and their checks, the
// output limit and provider parameters as they reach the request body, and
// the local kind, which reaches its conversation only once its model file is
// installed.
#include "harness/execute.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "harness/capture.h"
#include "net/servers.h"
#include "support/json_write.h"

namespace tovra::harness {
namespace {

using test::error_of;

// The request and the connection must describe the same target, so both carry the same id and
// model. The caller supplies the server address; the rest is the smallest chat that runs, one user
// message.
Input ollama_input(const std::string& base_url) {
  Input input;
  input.request.connection_id = "0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a";
  input.request.model = "m";
  input.request.messages = {{"user", "hi", {}}};
  input.connection.id = *Uuid::parse(input.request.connection_id);
  input.connection.name = "Ollama";
  input.connection.provider = config::ProviderKind::kOllama;
  input.connection.stored_base_url = base_url;
  input.connection.model_id = "m";
  return input;
}

// An Ollama server that answers every chat with one line of text and keeps
// the request bodies.
struct Ollama {
  // Guards bodies, because the handler runs on a server thread. The tests read bodies without the
  // lock, after their runs have returned.
  std::mutex mu;
  std::vector<json::Value> bodies;
  // Declared last so that it is destroyed first, while the mutex and the list used by its handler
  // still exist.
  test::LoopbackServer server;
  Ollama() {
    server.server().Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        bodies.push_back(json::parse(req.body));
      }
      // Two JSON lines make one streamed reply: the text first, then an empty message with done
      // set, which ends the turn.
      res.set_content(R"({"message":{"role":"assistant","content":"ok"},"done":false})" "\n"
                      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})" "\n",
                      "application/x-ndjson");
    });
    server.start();
  }
};

// Returns the error message of one run, or an empty string if it finished without error.
std::string run_with(const Input& input, const RunOptions& options) {
  test::EventCapture capture;
  const std::string message = error_of([&] { run(input, "SYSTEM", DispatchContext{}, options); });
  capture.events();
  return message;
}

TEST(HarnessRun, TheOptionsAreCheckedBeforeAnythingIsSent) {
  Ollama ollama;
  struct Case {
    const char* name;
    RunOptions options;
    std::string message;
  };
  // Each set of options differs from the defaults in a single setting, so the expected message can
  // only come from that setting.
  RunOptions zero_output, zero_request, unknown_parameter, not_an_object, bad_compaction, tiny_request;
  zero_output.output_limit = {OutputLimit::Kind::kLimit, 0};
  zero_request.request_limit = 0;
  unknown_parameter.provider_parameters = json::parse(R"({"temperature":0})");
  not_an_object.provider_parameters = json::parse("[]");
  // The 1 breaks the rule of at least two recent messages; the other two numbers are within their
  // bounds.
  bad_compaction.compaction = compaction::Compaction{16'000, 1, 4'000};
  // One hundred bytes is too small for even this one-message chat, so the size check on the
  // finished body has to stop it.
  tiny_request.request_limit = 100;
  const Case cases[] = {
      {"output 0", zero_output, "Output limit must be positive."},
      {"request 0", zero_request, "Request byte limit must be positive."},
      {"parameter", unknown_parameter, "Unsupported host provider parameter: temperature"},
      {"parameters", not_an_object, "Provider parameters must be an object."},
      {"compaction", bad_compaction,
       "Compaction requires a positive threshold, at least two recent messages and a summary bound of at least 256 "
       "characters."},
      {"body over the request limit", tiny_request, "The conversation context reached its size limit. Start a new thread."},
  };
  for (const auto& c : cases) EXPECT_EQ(run_with(ollama_input(ollama.server.url()), c.options), c.message) << c.name;
  // One server serves all cases, so a single request from any of them would show here.
  EXPECT_TRUE(ollama.bodies.empty());
}

TEST(HarnessRun, TheOutputOptionAndParametersReachTheBody) {
  Ollama ollama;
  RunOptions provider_default, no_limit, limit;
  // With kNone the 0 is not used as a limit. The same 0 with kLimit is an error in the test above.
  no_limit.output_limit = {OutputLimit::Kind::kNone, 0};
  limit.output_limit = {OutputLimit::Kind::kLimit, 77};
  // The max_tokens parameter is unrelated to the output limit for this kind: it lands at the top
  // level as 5, while num_predict stays 77.
  limit.provider_parameters = json::parse(R"({"store":false,"max_tokens":5})");
  for (const RunOptions* options : {&provider_default, &no_limit, &limit})
    EXPECT_EQ(run_with(ollama_input(ollama.server.url()), *options), "");
  ASSERT_EQ(ollama.bodies.size(), 3u);
  // Bodies arrive in the order of the runs: default cap, no cap, then the explicit one. Without a
  // cap the options object is still sent, empty.
  EXPECT_EQ(json::dump(ollama.bodies[0]["options"]), R"({"num_predict":8192})");
  EXPECT_EQ(json::dump(ollama.bodies[1]["options"]), "{}");
  EXPECT_EQ(json::dump(ollama.bodies[2]["options"]), R"({"num_predict":77})");
  EXPECT_EQ(ollama.bodies[2]["store"], false);
  EXPECT_EQ(ollama.bodies[2]["max_tokens"], 5);
  // The run's system prompt replaced the default text.
  EXPECT_EQ(ollama.bodies[0]["messages"][0]["content"], "SYSTEM");
}

TEST(HarnessRun, TheLocalKindNeedsItsModelInstalled) {
  test::TempDir models;
  Input input = ollama_input("");
  input.connection.provider = config::ProviderKind::kTovra;
  // The local kind is set up with no address and no stored model, so the model is named by the
  // request alone.
  input.connection.stored_base_url.reset();
  input.connection.model_id = "";
  input.request.model = "lumora-1.1-mini-q4_k_m";
  RunOptions options;
  // The store looks in an empty temporary folder, so the model cannot be found at first.
  options.model_store = local::models::ModelStore(models.path());
  EXPECT_TRUE(run_with(input, options).ends_with(
      " is not installed. Choose it in the chat model picker or open Models \u2192 Local Models to download it."));
  // Installed but broken: the first turn's load fails.
  std::ofstream(models / "lumora1.1-35b-Q4_K_M-MTP.gguf") << "GGUF";
  // The same options are used again: the file now present passes the installed check, but its four
  // bytes are no usable model, so the failure moves from the check to the load.
  EXPECT_EQ(run_with(input, options), "Could not load the installed GGUF with llama.cpp");
}

}  // namespace
}  // namespace tovra::harness
