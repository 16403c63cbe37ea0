// Streaming generation against scripted engines: the NDJSON lines and single
// answers, the output cap, the JSON check, errors and the permit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/split_lines.h"
#include "common/temp_dir.h"
#include "local/ollama/generation.h"
#include "local/ollama/memory_stream.h"
#include "rt/cancel.h"
#include "support/error.h"

namespace ollama = tovra::local::ollama;
using tovra::json::Value;
using tovra::test::MemoryStream;

namespace {

// Runs stream_generation and serve_generation against a fake engine and checks the bytes they
// write to a MemoryStream. A Script says what the engine sends and how it ends; scripted() turns
// it into a Backend whose callbacks report into a Recorder, held by reference, so the Recorder
// must outlive the Backend. run() wraps one whole generation, and lines_after_head() turns its
// output into JSON values. Tests that need the Recorder, a probing stream or the serving entry
// point set these up themselves. Each direct generation first acquires the Permit and moves it in,
// so it must be free again before the next one.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// An engine that sends `deltas`, then returns `summary` or throws `failure`.
struct Script {
  std::vector<std::string> deltas;
  // In order: the prompt_eval_count, the eval_count, and whether the done_reason is "length"
  // instead of "stop".
  ollama::GenerationSummary summary{7, 2, false};
  // Thrown only after the deltas have gone out, so a streamed failure follows partial text.
  std::optional<tovra::Error> failure;
  bool wait_for_cancel = false;  // keep sending until aborted
};

struct Recorder {
  // Atomic because a test polls it after stream_generation has already thrown, when the engine
  // callback may still be running.
  std::atomic<bool> cancelled{false};
  std::vector<std::string> evicted_for;
};

ollama::Backend scripted(const Script& script, Recorder& rec) {
  ollama::Backend b;
  b.has_engine = [](std::string_view) { return true; };
  b.evict_others = [&rec](std::string_view keep) { rec.evicted_for.emplace_back(keep); };
  // The script is captured by copy, so callers may pass a temporary; the store, model name,
  // messages and limits are ignored.
  b.generate = [script, &rec](const tovra::local::models::ModelStore&, std::string_view,
                              const std::vector<ollama::Message>&, tovra::rt::Sender<std::string> deltas, uint64_t,
                              uint64_t, bool) {
    for (const auto& d : script.deltas) deltas.send(d);
    if (script.wait_for_cancel) {
      try {
        // Has no exit of its own: only an exception from the send or the sleep ends it, so a
        // generation that is never aborted would hang here.
        for (;;) {
          deltas.send("x");
          tovra::rt::sleep_for(std::chrono::milliseconds(1));
        }
      } catch (const tovra::rt::Cancelled&) {
        rec.cancelled = true;
        // Rethrown so that the caller still sees the cancellation; the flag alone would let the
        // engine look as if it had finished.
        throw;
      }
    }
    if (script.failure) throw *script.failure;
    return script.summary;
  };
  b.start = [](const tovra::local::models::ModelStore&, std::string_view) {};
  b.stop = [](std::string_view) {};
  b.shutdown = [] {};
  return b;
}

ollama::GenerationRequest request(bool chat, bool stream, bool json = false) {
  ollama::GenerationRequest r;
  r.model = "tiny";
  r.messages = {{"user", "hi"}};
  r.chat = chat;
  r.stream = stream;
  r.json = json;
  return r;
}

// Runs one generation on an ordinary listener and returns what was written.
std::string run(const Script& script, const ollama::GenerationRequest& req, std::string* error = nullptr,
                bool fail_writes = false) {
  // Declared before the backend, whose callbacks refer to it.
  Recorder rec;
  const ollama::Backend backend = scripted(script, rec);
  MemoryStream s("");
  s.fail_writes = fail_writes;
  auto permit = ollama::Permit::acquire();
  EXPECT_TRUE(permit.has_value());
  // Only tovra::Error is caught, and its text is lost when the caller passes no error pointer. An
  // error already answered on the stream does not come through here; it shows in the returned
  // bytes.
  try {
    ollama::stream_generation(s, req, std::move(*permit), tovra::local::models::ModelStore("/nonexistent"), nullptr,
                              backend);
  } catch (const tovra::Error& e) {
    if (error) *error = e.message();
  }
  return s.written;
}

std::vector<Value> lines_after_head(const std::string& written) {
  EXPECT_TRUE(written.starts_with(kStreamHead));
  std::vector<Value> lines;
  std::string_view rest(written);
  // The failed expectation above does not stop the function, so the length is clamped for output
  // shorter than the head.
  rest.remove_prefix(std::min(rest.size(), kStreamHead.size()));
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    EXPECT_NE(nl, std::string_view::npos) << "unterminated line";
    // Without a line end there is nothing more to cut off, and going on would compute with npos.
    if (nl == std::string_view::npos) break;
    lines.push_back(Value::parse(rest.substr(0, nl)));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Joins an object's member names in their own order, so comparing the result checks the order of
// the members as well as their presence. An object with members b and a gives "b,a".
std::string keys(const Value& v) {
  std::string out;
  for (const auto& [k, _] : v.items()) out += (out.empty() ? "" : ",") + k;
  return out;
}

TEST(StreamGeneration, ChatStreamsOneLinePerDeltaThenTheFinalLine) {
  const auto lines = lines_after_head(run({{"Hel", "lo"}, {7, 2, false}, {}}, request(true, true)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(keys(lines[0]), "model,created_at,done,message");
  EXPECT_EQ(lines[0]["model"], "tiny");
  EXPECT_EQ(lines[0]["done"], false);
  EXPECT_EQ(lines[0]["message"].dump(), R"({"role":"assistant","content":"Hel"})");
  EXPECT_EQ(lines[1]["message"]["content"], "lo");
  // The final line repeats the members of a delta line, with empty content, and adds the reason
  // and counts after them.
  EXPECT_EQ(keys(lines[2]), "model,created_at,done,message,done_reason,total_duration,prompt_eval_count,eval_count");
  EXPECT_EQ(lines[2]["done"], true);
  EXPECT_EQ(lines[2]["message"]["content"], "");
  EXPECT_EQ(lines[2]["done_reason"], "stop");
  EXPECT_EQ(lines[2]["prompt_eval_count"], 7);
  EXPECT_EQ(lines[2]["eval_count"], 2);
  // The duration differs from run to run, so only its type can be checked.
  EXPECT_TRUE(lines[2]["total_duration"].is_number_unsigned());
}

TEST(StreamGeneration, GenerateWithoutStreamAnswersOnceWithTheWholeText) {
  // The summary's true flag is what turns the done_reason into "length" below; the two counts are
  // both 3 and play no part in that.
  const std::string written = run({{"a", "b", "c"}, {3, 3, true}, {}}, request(false, false));
  ASSERT_TRUE(written.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << written;
  const Value body = Value::parse(written.substr(written.find("\r\n\r\n") + 4));
  EXPECT_EQ(keys(body), "model,created_at,done,response,done_reason,total_duration,prompt_eval_count,eval_count");
  EXPECT_EQ(body["response"], "abc");
  EXPECT_EQ(body["done"], true);
  EXPECT_EQ(body["done_reason"], "length");
}

TEST(StreamGeneration, ErrorsCarryOnlyTheOwnMessage) {
  // The second argument is further detail attached to the error. It must not reach the client, so
  // the answers below are compared with the first text alone.
  const tovra::Error failure("Could not load the installed GGUF with llama.cpp", {"Local inference cancelled"});
  const auto lines = lines_after_head(run({{"par", "tial"}, {}, failure}, request(true, true)));
  // Two delta lines are already out under a 200 status when the engine fails, so the error can
  // only follow as a third line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].dump(), R"({"error":"Could not load the installed GGUF with llama.cpp"})");

  // With a single answer nothing has been written when the engine fails, so the status itself can
  // still be 500.
  const std::string written = run({{"x"}, {}, failure}, request(true, false));
  EXPECT_TRUE(written.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << written;
  EXPECT_TRUE(written.ends_with(R"({"error":"Could not load the installed GGUF with llama.cpp"})"));
}

// A model's text and an error message holding U+2028, U+2029 and U+0085,
// streamed or in one answer, come back whole to a reader that splits lines
// where str.splitlines() does (httpx's iter_lines, the Python client's).
TEST(StreamGeneration, TextHoldingOtherReadersLineBreaksStaysInsideItsLines) {
  // A hex escape takes in every hex digit that follows it, so the text right after one must not
  // begin with a digit or a letter from a to f. The words here start with t and l for that reason.
  const std::vector<std::string> deltas = {"one\xE2\x80\xA8two", "\xE2\x80\xA9three\xC2\x85", "four \xC3\xA9"};
  const std::string sent = deltas[0] + deltas[1] + deltas[2];
  const std::string message = "Could not\xE2\x80\xA8load\xC2\x85the model\xE2\x80\xA9";
  const struct {
    bool chat, stream, fails;
  } cases[] = {{true, true, false}, {false, true, false}, {true, false, false},
               {false, false, false}, {true, true, true}, {false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chat " << c.chat << " stream " << c.stream << " fails " << c.fails);
    Script script{deltas};
    if (c.fails) script.failure = tovra::Error(message);
    const std::string written = run(script, request(c.chat, c.stream));
    const auto head_end = written.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << written;
    // Splits at those other breaks too, so a separator written raw would cut a JSON line in two
    // and break the comparison below.
    const std::vector<Value> lines = tovra::test::json_lines(std::string_view(written).substr(head_end + 4));
    std::string text, error;
    for (const Value& line : lines) {
      if (line.contains("error")) error += line.at("error").get<std::string>();
      else text += (c.chat ? line.at("message").at("content") : line.at("response")).get<std::string>();
    }
    // A failed single answer holds only the error, as its deltas are dropped. A failed stream has
    // already sent all three deltas before the error line.
    EXPECT_EQ(text, c.fails && !c.stream ? "" : sent);
    EXPECT_EQ(error, c.fails ? message : "");
    if (!c.stream) {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

TEST(StreamGeneration, OutputCapOf2MiB) {
  const std::string mib(1 << 20, 'a');
  std::string error;
  // Two deltas of 1,048,576 bytes make exactly 2 MiB, which is still accepted: two delta lines and
  // the final one.
  auto lines = lines_after_head(run({{mib, mib}}, request(false, true), &error));
  EXPECT_EQ(error, "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["done"], true);

  for (bool stream : {true, false}) {
    error.clear();
    // One byte more than 2 MiB. This error leaves stream_generation as an exception instead of
    // becoming an error line, which is why it is read from the error string.
    const std::string written = run({{mib, mib, "b"}}, request(false, stream), &error);
    EXPECT_EQ(error, "Model output exceeded its limit");
    if (stream) {
      lines = lines_after_head(written);
      ASSERT_EQ(lines.size(), 2u);  // the delta that crossed the limit is not sent, nor a final line
      EXPECT_EQ(lines[1]["done"], false);
    } else {
      // A single answer is held back until the text is complete, so not even a head has gone out.
      EXPECT_EQ(written, "");
    }
  }
}

TEST(StreamGeneration, JsonFormatNeedsExactlyOneValue) {
  auto json_run = [](std::vector<std::string> deltas, bool stream) {
    return run({std::move(deltas)}, request(true, stream, true));
  };
  // Drops the final byte, takes what follows the last remaining line feed and puts a line feed
  // back. The input must not be empty, as remove_suffix needs a byte to remove.
  auto last_line = [](const std::string& written) {
    std::string_view w(written);
    w.remove_suffix(1);
    return std::string(w.substr(w.rfind('\n') + 1)) + "\n";
  };
  // The text is judged as a whole: a value may be spread over deltas and have blanks or line feeds
  // around it.
  EXPECT_EQ(lines_after_head(json_run({" {\"a\":", "[1, 2]} ", "\n"}, true)).back()["done"], true);
  EXPECT_EQ(lines_after_head(json_run({"\"text\""}, true)).back()["done"], true);
  // Two values, no text at all, a value cut short, and arrays nested 200 deep, which are refused
  // although their brackets balance.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"{} {}"}, {}, {"{\"a\":"}, {std::string(200, '[') + std::string(200, ']')}}) {
    const std::string written = json_run(bad, true);
    EXPECT_EQ(last_line(written), "{\"error\":\"Local model returned invalid JSON\"}\n");
    // The message has 33 characters; with 10 bytes before it, 2 after it and the line feed that
    // makes 46.
    EXPECT_EQ(last_line(written).size(), 46u);
  }
  const std::string whole = json_run({"{} {}"}, false);
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(whole.ends_with("{\"error\":\"Local model returned invalid JSON\"}"));
}

TEST(StreamGeneration, AClientThatIsGoneAbortsTheGeneration) {
  Recorder rec;
  Script script;
  script.wait_for_cancel = true;
  const ollama::Backend backend = scripted(script, rec);
  MemoryStream s("");
  // Makes every write throw, so the generation meets a dead connection at its first attempt to
  // send.
  s.fail_writes = true;
  auto permit = ollama::Permit::acquire();
  ASSERT_TRUE(permit);
  EXPECT_THROW(ollama::stream_generation(s, request(true, true), std::move(*permit),
                                         tovra::local::models::ModelStore("/nonexistent"), nullptr, backend),
               tovra::Error);
  // Waits up to about five seconds, since the engine notices the abort on its own time and not
  // before stream_generation throws.
  for (int i = 0; i < 5000 && !rec.cancelled; ++i) tovra::rt::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(rec.cancelled);
  // The permit came back with the generation's end.
  EXPECT_TRUE(ollama::Permit::acquire().has_value());
}

// Notes at every write whether a new generation could start then.
struct PermitProbe : MemoryStream {
  PermitProbe() : MemoryStream("") {}
  void write(std::string_view data) override {
    // The temporary permit is released at the end of this statement, so the probe itself never
    // keeps one while the bytes are written.
    free_at_write.push_back(ollama::Permit::acquire().has_value());
    MemoryStream::write(data);
  }
  std::vector<bool> free_at_write;
};

TEST(StreamGeneration, ThePermitIsFreeBeforeTheAnswersLastBytes) {
  struct Case {
    const char* name;
    Script script;
    bool stream, json;
  };
  const Case cases[] = {
      {"whole", {{"Hel", "lo"}}, false, false},
      {"streamed", {{"Hel", "lo"}}, true, false},
      {"whole failure", {{"x"}, {}, tovra::Error("boom")}, false, false},
      {"streamed failure", {{"x"}, {}, tovra::Error("boom")}, true, false},
      {"whole invalid JSON", {{"{"}}, false, true},
      {"streamed invalid JSON", {{"{"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    const ollama::Backend backend = scripted(c.script, rec);
    PermitProbe s;
    auto permit = ollama::Permit::acquire();
    ASSERT_TRUE(permit);
    ollama::stream_generation(s, request(true, c.stream, c.json), std::move(*permit),
                              tovra::local::models::ModelStore("/nonexistent"), nullptr, backend);
    // Streamed, it is held while the model runs (the head, every delta
    // line) and free for the final line; a whole answer is written after.
    std::vector<bool> wanted(s.free_at_write.size(), !c.stream);
    // For a stream the list is false up to its last entry: a head, two delta lines and a final
    // line, one write each, give false, false, false, true.
    if (!wanted.empty()) wanted.back() = true;
    EXPECT_EQ(s.free_at_write, wanted);
    // Guards against an empty or short list that would match trivially: a stream needs at least
    // head, delta and last line, a single answer head and body.
    EXPECT_GE(wanted.size(), c.stream ? 3u : 2u);
  }

  // Managed: the app's service stopped before the model could start.
  Recorder rec;
  ollama::Backend backend = scripted({{"x"}}, rec);
  // Having no engine for the model sends the generation through the managed state, where it leaves
  // a pending load for the service.
  backend.has_engine = [](std::string_view) { return false; };
  auto managed = std::make_shared<ollama::ManagedState>();
  // Stands in for the service: it polls under the lock until a load is pending and then discards
  // it. If none were ever posted, the join below would never return.
  std::thread service([&managed] {
    for (;;) {
      {
        std::lock_guard lock(managed->pending_load_mu);
        if (managed->pending_load) {
          managed->pending_load.reset();  // its reply is dropped unanswered
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  PermitProbe s;
  auto permit = ollama::Permit::acquire();
  ASSERT_TRUE(permit);
  ollama::stream_generation(s, request(true, false), std::move(*permit),
                            tovra::local::models::ModelStore("/nonexistent"), managed, backend);
  service.join();
  EXPECT_TRUE(s.written.ends_with(R"({"error":"Local model service stopped"})")) << s.written;
  // Also holds for an empty list; the check on the written text above is what proves that
  // something was sent.
  EXPECT_EQ(s.free_at_write, std::vector<bool>(s.free_at_write.size(), true));
}

TEST(ServeGeneration, OnePermitAndEvictionOfOtherEngines) {
  tovra::test::TempDir dir;
  Recorder rec;
  const ollama::Backend backend = scripted({{"hi"}}, rec);
  ollama::GenerationContext ctx;
  // Only the temporary directory is used for storage, and it is declared first so that it outlives
  // the context.
  ctx.storage = std::make_shared<const ollama::RuntimeStorage>(
      ollama::RuntimeStorage{dir.path(), tovra::config::ModelLocationStore::create(dir.path())});
  ctx.backend = &backend;

  {
    auto held = ollama::Permit::acquire();
    ASSERT_TRUE(held);
    std::string out;
    auto busy = std::make_unique<MemoryStream>("");
    // The stream is moved into serve_generation and may be gone when it returns, so its output is
    // collected in a string owned by the test.
    busy->sink = &out;
    ollama::serve_generation(std::move(busy), request(true, false), ctx);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(out.ends_with(R"({"error":"A Tovra local model is already generating"})"));
    // A refused request must not unload anything: the permit has to be taken before other engines
    // are evicted, or a busy answer would disturb the running model.
    EXPECT_TRUE(rec.evicted_for.empty());
  }
  std::string out;
  auto stream = std::make_unique<MemoryStream>("");
  stream->sink = &out;
  ollama::serve_generation(std::move(stream), request(true, false), ctx);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n"));
  // The permit held above ended with its block, so this request goes through and evicts once,
  // naming its own model as the one to keep.
  EXPECT_EQ(rec.evicted_for, std::vector<std::string>{"tiny"});
}

}  // namespace
