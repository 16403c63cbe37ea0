// The native layer: reading shim strings, the chat run's channel, and what
// an abandoned run leaves behind.
#include "local/native/native.h"

#include <gtest/gtest.h>

#include <cstring>

#include "local/inference/engine.h"
#include "local/local_fixture.h"
#include "rt/task.h"
#include "support/paths.h"

namespace {

using tovra::Error;
using tovra::local::inference::Engine;
namespace json = tovra::json;
namespace native = tovra::local::native;
namespace rt = tovra::rt;

// A string as the shim allocates it.
char* shim_string(const std::string& s) {
  // The extra byte carries the terminating NUL that c_str() guarantees. The tests never delete
  // this buffer themselves; they hand it on to text() or response().
  char* out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Returns the message of the Error that fn throws, or "" when it throws nothing. Other exception
// types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(NativeStrings, ResponsesAndTheirErrors) {
  EXPECT_EQ(error_of([] { native::text(nullptr); }), "The local runtime returned no response.");
  // The byte 0xFF can't occur in UTF-8 at all, so one is enough to make the whole string invalid.
  EXPECT_EQ(error_of([] { native::text(shim_string("a\xFF")); }), "The local runtime returned invalid UTF-8");
  EXPECT_EQ(native::text(shim_string("plain")), "plain");
  EXPECT_EQ(error_of([] { native::response(shim_string("{oops")); }), "Invalid local runtime response");
  // Text under "error" is thrown as an Error with exactly that message. The two cases below come
  // back as ordinary values: a number under the same key, and an array, which has no keys.
  EXPECT_EQ(error_of([] { native::response(shim_string("{\"error\":\"Local inference cancelled\"}")); }),
            "Local inference cancelled");
  EXPECT_EQ(native::response(shim_string("{\"error\":5}")), (json::Value{{"error", 5}}));
  EXPECT_EQ(native::response(shim_string("[1]")), json::Value::array({1}));
}

TEST(NativeCallbacks, CancelledReadsTheFlagAndEventsNeedAReceiver) {
  // Held by a raw pointer so that the test can destroy it at a chosen point while the flag lives
  // on.
  native::Cancellation* c = new native::Cancellation;
  auto flag = c->flag();
  EXPECT_FALSE(native::cancelled(flag.get()));
  delete c;
  // Destroying the Cancellation sets its flag, so a run whose owner has gone away reads as
  // cancelled.
  EXPECT_TRUE(native::cancelled(flag.get()));

  auto [tx, rx] = rt::unbounded<native::RunMessage>();
  EXPECT_TRUE(native::event(&tx, "{\"type\":\"delta\",\"text\":\"a\"}"));
  EXPECT_FALSE(native::event(&tx, "not json"));
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<native::RunMessage::Event>(m->item).value.at("text"), "a");
  // With the receiver closed even valid JSON is refused, so false covers both unparsable text and
  // a lost listener.
  rx.close();
  EXPECT_FALSE(native::event(&tx, "{}"));
}

json::Value request(int64_t limit) {
  json::Value r = json::Value::object();
  r["messages"] = json::Value::array({json::Value{{"role", "user"}, {"content", "Sing"}}});
  r["limit"] = limit;
  return r;
}

TEST(NativeChat, AnAbandonedRunStopsAndFreesTheModelForTheNext) {
  auto engine = Engine::create(tovra::test::local_store(), "tiny-loop");
  std::shared_ptr<native::Model> model = engine->model();

  auto [tx, rx] = rt::unbounded<std::string>();
  auto task = rt::spawn("chat", [model, tx = std::move(tx)] { return native::chat(model, request(4000), tx); });
  // Waiting for the first delta makes sure the abort hits a run that is already generating, not
  // one that has yet to start.
  ASSERT_TRUE(rx.recv()) << "no delta before the run was abandoned";
  auto outcome = task.abort_and_join();
  EXPECT_TRUE(outcome.aborted());
  // The worker notices within a token and lets go of the model.
  EXPECT_TRUE(native::wait_for_workers(std::chrono::seconds(30)));
  EXPECT_EQ(native::live_workers(), 0);

  // A fresh channel keeps leftovers of the aborted run out of the text checked below.
  auto [tx2, rx2] = rt::unbounded<std::string>();
  json::Value r = native::chat(model, request(5), tx2);
  // Five tokens alternate as " la", " di", " la", " di", " la". The run ends at its limit, hence
  // truncated.
  EXPECT_EQ(r.at("output_tokens"), 5) << r;
  EXPECT_EQ(r.at("truncated"), true);
  std::string streamed;
  while (auto d = rx2.try_recv()) streamed += *d;
  EXPECT_EQ(streamed, " la di la di la");
}

TEST(NativeChat, RunsOnOneModelTakeTurns) {
  auto engine = Engine::create(tovra::test::local_store(), "tiny-hello");
  std::shared_ptr<native::Model> model = engine->model();
  auto run = [model] {
    auto [tx, rx] = rt::unbounded<std::string>();
    // Nobody reads rx here; the channel is unbounded, so the unread deltas can't block the run.
    return native::chat(model, request(16), tx).at("content").get<std::string>();
  };
  // Both tasks start before either is joined, so their runs may overlap on the shared model. Two
  // whole answers show that neither disturbed the other.
  auto a = rt::spawn("a", run), b = rt::spawn("b", run);
  EXPECT_EQ(std::move(a.join()).get(), "Hello world");
  EXPECT_EQ(std::move(b.join()).get(), "Hello world");
}

TEST(NativeModel, TheLastReferenceClosesTheFile) {
  const auto path = tovra::test::local_models_dir() / "hello.gguf";
  auto engine = Engine::create(tovra::test::local_store(), "tiny-hello");
  std::shared_ptr<native::Model> model = engine->model();
  using tovra::paths::FileLock;
  // A storage move takes the file's lock exclusively: refused while loaded.
  EXPECT_FALSE(FileLock::try_acquire(path, FileLock::Mode::Exclusive, false));
  // The test's own reference and the engine must both go before the exclusive lock can be had.
  model.reset();
  engine.reset();
  EXPECT_TRUE(FileLock::try_acquire(path, FileLock::Mode::Exclusive, false));
}

}  // namespace
