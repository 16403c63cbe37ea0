// Engines, the engine registry, and local generation for the loopback server.
#include "local/inference/engine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "local/engines.h"
#include "local/inference/generate.h"
#include "local/local_fixture.h"
#include "rt/task.h"

namespace {

using tovra::Error;
using tovra::local::inference::Engine;
using tovra::local::inference::TextMessage;
using tovra::local::inference::Usage;
using tovra::test::local_models_dir;
using tovra::test::local_store;
using tovra::test::TempDir;
namespace local = tovra::local;
namespace rt = tovra::rt;

// Returns the whole error, so tests can look at its causes as well as its message. If nothing is
// thrown, the message is empty.
Error error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  return Error("");
}

const std::vector<TextMessage> kHi = {{"system", "Be brief."}, {"user", "Hi"}};

// Runs one generation to its end and only then drains the channel. That works because the channel
// is unbounded, so the generator never waits for a reader.
Usage generate(const std::string& id, uint64_t context, uint64_t limit, std::string* text = nullptr,
               const std::vector<TextMessage>& messages = kHi) {
  auto [tx, rx] = rt::unbounded<std::string>();
  Usage u = local::inference::generate(local_store(), id, messages, std::move(tx), context, limit, false);
  if (text) {
    while (auto d = rx.try_recv()) *text += *d;
  }
  return u;
}

class Engines : public ::testing::Test {
 protected:
  // The registry outlives a single test, so it is emptied after each one. Otherwise has_engine
  // could report an engine left over from an earlier test.
  void TearDown() override { local::shutdown(); }
};

// An id missing from the catalog and a known model without its file fail with different messages,
// both at create and before any load.
TEST_F(Engines, CreateNamesTheModelThatIsMissing) {
  EXPECT_EQ(error_of([] { Engine::create(local_store(), "nope"); }).message(), "Unknown Tovra local model: nope");
  const std::string not_installed =
      "Tiny tiny-missing is not installed. Choose it in the chat model picker or open Models → Local Models to "
      "download it.";
  EXPECT_EQ(error_of([] { Engine::create(local_store(), "tiny-missing"); }).message(), not_installed);
  // A folder in the file's place is not an installed model either.
  TempDir other;
  std::filesystem::create_directory(other.path() / "hello.gguf");
  EXPECT_EQ(error_of([&] { Engine::create(local::models::ModelStore(other.path()), "tiny-hello"); }).message(),
            "Tiny tiny-hello is not installed. Choose it in the chat model picker or open Models → Local Models to "
            "download it.");
}

TEST_F(Engines, LoadFailuresKeepTheEngineRetryable) {
  local_models_dir();
  TempDir other;
  const auto file = other.path() / "hello.gguf";
  // The file exists, so create succeeds, and the bad content is met only when model() tries to
  // load it.
  std::ofstream(file) << "GGUF but not really";
  auto engine = Engine::create(local::models::ModelStore(other.path()), "tiny-hello");
  Error bad = error_of([&] { engine->model(); });
  EXPECT_EQ(bad.message(), "Could not load the installed GGUF with llama.cpp");
  EXPECT_EQ(bad.causes(), std::vector<std::string>{
                              "llama.cpp could not load the local GGUF. Check model integrity and available memory."});
  EXPECT_EQ(engine->loaded(), nullptr);

  std::filesystem::copy_file(local_models_dir() / "hello.gguf", file, std::filesystem::copy_options::overwrite_existing);
  // The file is now good, which leaves the context size as the only thing that can fail.
  engine->set_context(0);
  Error zero = error_of([&] { engine->model(); });
  // The full text joins the message and its cause with a colon, so the same outer message can
  // carry different reasons.
  EXPECT_EQ(zero.full_text(), "Could not load the installed GGUF with llama.cpp: Invalid local context size");
  engine->set_context(512);
  // The same engine object loads after two failures: neither a failed load nor a bad context is
  // remembered.
  EXPECT_NE(engine->model(), nullptr);
}

TEST_F(Engines, ConcurrentFirstUsesShareOneLoad) {
  auto engine = Engine::create(local_store(), "tiny-hello");
  // The tasks capture a plain pointer, so the engine has to outlive them; both are joined below
  // before it goes out of scope.
  Engine* e = engine.get();
  auto a = rt::spawn("a", [e] { return e->model(); });
  auto b = rt::spawn("b", [e] { return e->model(); });
  auto ma = std::move(a.join()).get(), mb = std::move(b.join()).get();
  EXPECT_NE(ma, nullptr);
  // Whichever task comes first, both must end up with the same model, and a later call returns it
  // again.
  EXPECT_EQ(ma, mb);
  EXPECT_EQ(engine->model(), ma);
}

TEST_F(Engines, GenerationRegistersTheEngineAndReplacesItForAnotherContext) {
  EXPECT_FALSE(local::has_engine("tiny-hello"));
  std::string text;
  Usage u = generate("tiny-hello", 512, 16, &text);
  EXPECT_EQ(text, "Hello world");
  EXPECT_EQ(u.output_tokens, 2u);
  EXPECT_FALSE(u.truncated);
  EXPECT_GT(u.input_tokens, 5u);
  EXPECT_TRUE(local::has_engine("tiny-hello"));
  EXPECT_FALSE(local::has_engine("TINY-HELLO"));
  EXPECT_FALSE(local::has_engine("tiny-loop"));

  // Reads the entry under the registry's lock and copies out what the test needs, so nothing
  // refers to the entry once the lock is released. A missing id makes at() throw.
  auto registered = [] {
    std::lock_guard lock(local::api_engines().mu);
    const auto& e = *local::api_engines().engines.at("tiny-hello");
    return std::make_pair(e.context(), e.loaded());
  };
  auto [ctx512, model512] = registered();
  EXPECT_EQ(ctx512, 512u);
  // The registry keeps one engine for an id. A request with 256 instead of 512 replaces it and
  // loads the model anew, while repeating 256 further down finds it ready.
  generate("tiny-hello", 256, 16);
  auto [ctx256, model256] = registered();
  EXPECT_EQ(ctx256, 256u);
  EXPECT_NE(model256, model512);
  generate("tiny-hello", 256, 16);
  EXPECT_EQ(registered().second, model256) << "the same context reuses the loaded engine";

  local::shutdown();
  EXPECT_FALSE(local::has_engine("tiny-hello"));
  local::shutdown();  // nothing left: does nothing
}

TEST_F(Engines, GenerationChecksRolesLimitsAndContext) {
  // Roles are matched with their case, so "System" is refused although "system" in kHi is
  // accepted.
  for (const char* role : {"tool", "System"}) {
    EXPECT_EQ(error_of([&] { generate("tiny-hello", 512, 8, nullptr, {{role, "x"}}); }).message(),
              "Invalid local model message role.")
        << role;
  }
  std::string text;
  // This model would go on past the limit, so the run stops at exactly 5 tokens, one for each
  // word, and is marked as truncated.
  Usage cut = generate("tiny-loop", 512, 5, &text);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.output_tokens, 5u);
  EXPECT_EQ(text, " la di la di la");

  std::string none;
  // Reserving 250 of 256 tokens for output leaves at most 6 for the prompt, too few for the two
  // messages in kHi.
  EXPECT_EQ(error_of([&] { generate("tiny-loop", 256, 250, &none); }).message(),
            "The local conversation and requested output exceed the model context. Compact the conversation or "
            "reduce output size.");
  EXPECT_EQ(none, "");
  EXPECT_EQ(error_of([] { generate("nope", 512, 8); }).message(), "Unknown Tovra local model: nope");
}

TEST_F(Engines, GenerationEndsWhenItsReaderGoesAway) {
  auto [tx, rx] = rt::unbounded<std::string>();
  // The sender is moved into the task and out again into generate, which is why the lambda is
  // mutable. With no copy left here, the task alone holds the sending end.
  auto task = rt::spawn("generate", [tx = std::move(tx)]() mutable {
    return local::inference::generate(local_store(), "tiny-loop", kHi, std::move(tx), 8192, 2048, false);
  });
  // Waiting for the first piece makes sure that generation is under way before the reader closes,
  // so the cancellation happens in the middle of a run.
  ASSERT_TRUE(rx.recv());
  rx.close();
  auto outcome = task.join();
  ASSERT_TRUE(outcome.failed());
  // Taking the value out of a failed outcome throws the task's error again in this thread.
  EXPECT_EQ(error_of([&] { std::move(outcome).get(); }).message(), "Generation cancelled");
  EXPECT_TRUE(local::has_engine("tiny-loop")) << "the engine stays loaded for the next request";
  EXPECT_TRUE(local::native::wait_for_workers(std::chrono::seconds(30)));
}

}  // namespace
