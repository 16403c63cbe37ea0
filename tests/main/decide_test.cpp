// The decision front end end to end through the real executable: the
// one-shot and resident harness roles driven through pipes, `tovra decide`
// and the agent's decisions.evaluate, with tiny Vesk and Ruxa models
// installed under their catalog names and a fake hosted service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <thread>

#include "common/run_command.h"
#include "common/sanitizers.h"
#include "common/secret_service.h"
#include "common/processes.h"
#include "common/temp_dir.h"
#include "decision/fake_service.h"
#include "decision/request.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "net/servers.h"
#include "rt/child.h"
#include "rt/fd.h"
#include "rt/line_reader.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tovra::rt;
using tovra::json::Value;
using tovra::test::TempDir;

// ---- models ----

const fs::path& probes() {
  // Built on the first call and shared by every later one, because making the probe graphs means
  // running a Python script. EXPECT_EQ is used since ASSERT_EQ needs a function returning void.
  // After a failed run the directory is still returned, and the test stops later, when install()
  // copies a graph that is not there and copy_file throws.
  static const std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    auto r = tovra::test::run_command({TOVRA_PYTHON, TOVRA_MAKE_PROBES, d->path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return d;
  }();
  return dir->path();
}

fs::path runner_fixture(const std::string& name) { return fs::path(TOVRA_FIXTURES_DIR) / "runner" / name; }

// The temporary stream is closed at the end of the statement, so the file is complete before a
// test starts a child that reads it. An existing file is truncated first, which lets a test
// replace one file of an installed model.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every file of the catalog entry, with a probe graph, the WordLevel
// tokenizer, the family's config and a calibration; the weight files the
// probes do not read are empty.
void install(const fs::path& folder, const std::string& id, const std::string& graph, const std::string& config,
             const std::vector<std::string>& extra) {
  fs::create_directories(folder);
  // The graph takes the name of the catalog entry, not its own: with id "vesk-en",
  // vesk_narrow.onnx is installed as vesk-en.onnx. The harness is thus given the usual file name,
  // whatever graph stands behind it. Overwriting lets the same folder be installed twice.
  fs::copy_file(probes() / (graph + ".onnx"), folder / (id + ".onnx"), fs::copy_options::overwrite_existing);
  fs::copy_file(runner_fixture("wordlevel.tokenizer.json"), folder / (id + ".tokenizer.json"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(runner_fixture(config), folder / (id + ".json"), fs::copy_options::overwrite_existing);
  fs::copy_file(runner_fixture("calibration.json"), folder / (id + ".calibration.json"),
                fs::copy_options::overwrite_existing);
  write_file(folder / (id + ".LICENSE"), "license");
  for (const auto& f : extra) write_file(folder / f, "");
}

// Another `graph` changes the model's behaviour while its id, tokenizer, config and calibration
// stay the same, so a failure seen with it comes from the graph.
void install_vesk(const fs::path& folder, const std::string& graph = "vesk_probe") {
  install(folder, "vesk-en", graph, "vesk.json",
          {"sha256-891102d372688fc2a094dac56a384bc537b87c63f21f9f3dac0be2b7cbc8d86c"});
}

void install_ruxa(const fs::path& folder) {
  install(folder, "ruxa-4b", "ruxa_probe", "ruxa.json",
          {"sha256-df547074dce70532a0493e5433152bd17a65efb89088cfabc2e7e2371a93d712",
           "sha256-590fbaac095dd31db886c322d9d2f7df47777966391acf306ddddc3e4e3a15ef",
           "sha256-90e817356246e7f18bfa7ca3d31794cd4fbeb3332a66a84cb51d9ceae925f2b2",
           "sha256-dd633435998ecc751ac538717a3742e32149500fabf7d7276287dbf0693f347c"});
}

// One question of each kind, so that one answer covers all three. The levels of "s" are numbered
// from 0 in the answer's legend, which makes "high" number 2. The text has no spaces between its
// tokens, and `model` is pasted in unescaped, so it must need no JSON escaping.
std::string request_json(const std::string& model) {
  return R"({"state":{"color":"pick one choice"},"model":")" + model +
         R"(","questions":{"c":{"type":"choice","instructions":"pick one","criteria":{"red":"r","blue":"b","green":"g"}},)"
         R"("n":{"type":"noul","instructions":"is it red"},)"
         R"("s":{"type":"score","instructions":"how much","criteria":["low","mid","high"]}}})";
}

// A null apiKey counts as no key here, whereas an empty string is refused for a local model (see
// BrokenInputsAreRefusedBeforeTheRaceWithStatusOne). The store's path goes in unescaped and must
// be absolute, as the harness refuses a relative one.
std::string local_input(const std::string& model, const fs::path& store) {
  return R"({"request":)" + request_json(model) + R"(,"backend":{"kind":"mevaro"},"apiKey":null,"modelStore":{"directory":")" +
         store.string() + R"(","modelDirectories":{}}})";
}

// ---- a harness child driven through pipes ----

class Harness {
 public:
  // `unprivileged`: as tovra::test::unprivileged_uid().
  explicit Harness(const std::string& role, const std::vector<std::string>& env = {}, bool unprivileged = false) {
    rt::ChildOptions o;
    o.program = std::string(TOVRA_BIN_DIR) + "/tovra-decision-harness";
    o.args = {"tovra-decision-harness", role};
    if (unprivileged) {
      // The wrapper's command is built from o.program, so this has to come before the next line
      // replaces that with the wrapper's own program. The harness path then remains as an argument
      // of the wrapper.
      o.args = tovra::test::as_unprivileged({o.program, role});
      o.program = o.args[0];
    }
    o.env = tovra::test::child_environment(env);
    o.stdin_mode = rt::Stdio::piped;
    o.stdout_mode = rt::Stdio::piped;
    child_ = rt::Child::spawn(o);
    // The pipe ends are moved out of the child object, so that standard input can be closed by
    // itself while the process runs on and its output is still read.
    in_ = std::move(child_.stdin_pipe());
    out_ = std::make_unique<tovra::harness_client::BufReader>(
        std::make_unique<tovra::harness_client::FdSource>(std::move(child_.stdout_pipe())));
  }
  // No newline is added: the caller ends its own lines. That lets a test send two lines at once,
  // or a line with a stray byte behind it, in a single call.
  void send(const std::string& text) { rt::write_all(in_.get(), text); }
  void close_stdin() { in_.reset(); }
  pid_t pid() const { return child_.pid(); }
  // The next line without its newline; nullopt at the end of output or
  // after `limit` of silence.
  std::optional<std::string> line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    try {
      // The deadline surfaces as a tovra::Error, which the catch turns into nullopt along with any
      // other tovra::Error of the read. A caller therefore can't tell silence from the end of
      // output. The size limit leaves room for the longest answers expected here, about as long as
      // a request of nearly 2,000,000 bytes. A last line that lacks its newline is returned as it
      // is.
      return rt::with_deadline(rt::Clock::now() + limit, "silent", [&]() -> std::optional<std::string> {
        auto l = tovra::harness_client::read_line(*out_, 4'000'000);
        if (l && l->ends_with('\n')) l->pop_back();
        return l;
      });
    } catch (const tovra::Error&) {
      return std::nullopt;
    }
  }
  // Exit code, or 128 + signal.
  int wait() {
    // Closing the input first lets a session that waits for its next line end by itself. It also
    // means that answers must be read before this call, since the end of input cancels an
    // evaluation still running. A child killed by SIGTERM (15) gives 143, which no test can
    // mistake for the 0 or 1 it expects.
    in_.reset();
    auto s = child_.wait();
    return s.exited() ? s.code() : 128 + s.signal();
  }

 private:
  rt::Child child_;
  rt::UniqueFd in_;
  std::unique_ptr<tovra::harness_client::BufReader> out_;
};

// Waits until the child has its handler for `signo` in place.
void await_handler(pid_t pid, int signo) {
  // SigCgt is a hexadecimal mask in which signal n has bit n - 1: SIGTERM (15) is bit 14, or
  // 0x4000, and SIGHUP (1) is bit 0. An empty field counts as not yet, and is tested first because
  // stoull would throw on it.
  const bool caught = tovra::test::eventually([&] {
    const std::string mask = tovra::test::status_field(pid, "SigCgt");
    return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signo - 1)) & 1;
  });
  // FAIL returns from this helper alone, so the caller goes on and sends its signal anyway. It
  // also needs the helper to return void.
  if (!caught) FAIL() << "no handler for signal " << signo;
}

// ---- one-shot ----

class DecideEndToEnd : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so each starts with its own empty data
  // and model folders, and a model installed by one test is not there for the next.
  TempDir dir_;
  fs::path models() const { return dir_ / "models"; }
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + models().string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=test.tovra.decide"};
  }
  // One input line answered by a one-shot child that keeps its input open
  // until the answer is in.
  std::pair<std::string, int> evaluate(const std::string& line, bool unprivileged = false) {
    Harness h("evaluate", env(), unprivileged);
    h.send(line + "\n");
    auto answer = h.line();
    return {answer.value_or("<none>"), h.wait()};
  }
};

TEST_F(DecideEndToEnd, LocalVeskAndRuxaAnswerEveryQuestionKind) {
  install_vesk(models());
  install_ruxa(models());
  // Also as a user without privileges, whose harness's memory is private:
  // ONNX Runtime still reads what it needs of the process.
  tovra::test::give_to_unprivileged(dir_.path());
  for (const bool unprivileged : {false, true}) {
    // The part of the answer's model name after "@" is left open here; the resident test pins it
    // for vesk-en. No output tokens are expected from either model, while the input must have been
    // counted.
    for (const std::string model : {"vesk-en", "ruxa-4b"}) {
      auto [line, status] = evaluate(local_input(model, models()), unprivileged);
      EXPECT_EQ(status, 0) << line;
      Value answer = tovra::json::parse(line);
      ASSERT_EQ(answer["type"], "result") << line;
      const Value& r = answer["result"];
      EXPECT_TRUE(r["model"].get<std::string>().starts_with(model + "@")) << line;
      EXPECT_EQ(r["answers"]["c"]["type"], "choice");
      EXPECT_EQ(r["answers"]["n"]["type"], "noul");
      EXPECT_EQ(r["answers"]["s"]["legend"]["2"], "high");
      EXPECT_GT(r["usage"]["input_tokens"].get<int>(), 0);
      EXPECT_EQ(r["usage"]["output_tokens"], 0);
      // The keys of the answer line are protocol.
      EXPECT_TRUE(line.starts_with(R"({"type":"result","result":{"model":")")) << line;
    }
  }
}

TEST_F(DecideEndToEnd, BrokenInputsAreRefusedBeforeTheRaceWithStatusOne) {
  const std::string req = request_json("vesk-en");
  const std::string store = R"({"directory":")" + models().string() + R"("})";
  // Nothing is installed and the store's folder does not even exist: these inputs are refused for
  // their form, before a model is needed. The first case differs from an accepted local input in
  // its apiKey, an empty string where null would pass, so a key that is present is refused
  // whatever it holds.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"request":)" + req + R"(,"backend":{"kind":"mevaro"},"apiKey":"","modelStore":)" + store + "}",
       "Local decision models do not use an API key."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"mevaro"}})", "Local decisions require an explicit modelStore."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"mevaro"},"modelStore":{"directory":"rel"}})",
       "Local decision models require absolute host-owned model directories."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"quov"},"apiKey":"k","modelStore":)" + store + "}",
       "Remote decisions do not use a local modelStore."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"quov"},"extra":1})", "Invalid decision request."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"dorvik"}})", "Invalid decision request."},
      {R"({"request":{"state":null,"model":"vesk-en","questions":{}},"backend":{"kind":"quov"}})",
       "Supply state and between 1 and 64 decision questions."},
  };
  for (const auto& [line, message] : cases) {
    // The input may end right behind the line here, unlike in evaluate(): the refusal comes before
    // the evaluation is raced against the end of input, so that end can't turn it into a cancel.
    auto r = tovra::test::exec_tovra("tovra-decision-harness", {"evaluate"}, line + "\n", env());
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, R"({"type":"error","message":")" + message + "\"}\n") << line;
  }
  // Without its newline the text is not taken as a request, even one to be refused: the end of
  // input in the middle of a line has a message of its own.
  auto incomplete = tovra::test::exec_tovra("tovra-decision-harness", {"evaluate"}, "{\"request\"", env());
  EXPECT_EQ(incomplete.out, R"({"type":"error","message":"Protocol ended in an incomplete line."})" "\n");
}

TEST_F(DecideEndToEnd, FailuresOfTheEvaluationAreAnswersWithStatusZero) {
  // Each folder gets a complete install before one file in it is spoiled, so the expected message
  // can come from that file alone and not from a missing one. The "narrow" folder holds a valid
  // graph whose output is too small: two logits against up to three markers.
  install_vesk(models() / "broken-calibration");
  write_file(models() / "broken-calibration" / "vesk-en.calibration.json", "{} trailing");
  install_vesk(models() / "broken-graph");
  write_file(models() / "broken-graph" / "vesk-en.onnx", "not a graph");
  install_vesk(models() / "narrow", "vesk_narrow");
  const std::string req = request_json("vesk-en");
  const auto with_store = [&](const fs::path& folder) {
    return R"({"request":)" + req + R"(,"backend":{"kind":"mevaro"},"modelStore":{"directory":")" + folder.string() +
           R"("}})";
  };
  // These inputs are well formed, so what goes wrong is an answer and the status is 0. A key of
  // one space counts as no key, and an endpoint of null as no endpoint. An unknown model is
  // reported as such although the folder /x holds nothing, so the name is checked before the
  // files; a known one gets as far as "is not installed". An endpoint given for a local model does
  // not stop the request.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"request":)" + req + R"(,"backend":{"kind":"quov"}})", "Quov requires an API key."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"quov","endpoint":null},"apiKey":" "})", "Quov requires an API key."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"openai"}})", "OpenAI Decisions requires an API key."},
      {R"({"request":)" + req + R"(,"backend":{"kind":"quov","endpoint":"http://example.com/v1"},"apiKey":"k"})",
       "Quov requires HTTPS, or HTTP on loopback for tests."},
      {with_store(models() / "none"),
       "Vesk English (Experimental) (vesk-en) is not installed. Download it through the owning app's Models → + → "
       "Provider → Mevaro."},
      {with_store(models() / "broken-calibration"), "Invalid local decision calibration."},
      {with_store(models() / "broken-graph"), "Could not load the local decision model."},
      // The runner's own check comes first; its message passes unchanged.
      {with_store(models() / "narrow"), "model files: logits has shape [1, 2] for 1 rows of up to 3 markers"},
      {R"({"request":)" + request_json("nope") + R"(,"backend":{"kind":"mevaro","endpoint":"ignored"},"modelStore":{"directory":"/x"}})",
       "Unknown local decision model: nope"},
      {R"({"request":)" + request_json("dorvik-v3.1-0.6b-f16") + R"(,"backend":{"kind":"mevaro"},"modelStore":{"directory":"/x"}})",
       "Dorvik 3.1 0.6B F16 (Experimental) (dorvik-v3.1-0.6b-f16) is not installed. Download it through the owning "
       "app's Models → + → Provider → Mevaro."},
  };
  for (const auto& [line, message] : cases) {
    auto [answer, status] = evaluate(line);
    EXPECT_EQ(status, 0) << line;
    EXPECT_EQ(answer, R"({"type":"error","message":")" + message + "\"}") << line;
  }
}

TEST_F(DecideEndToEnd, QuovAnswersThroughTheFakeServiceWithTheKeyAndTheCompactRequest) {
  tovra::test::FakeService service;
  service.reply(200, R"({"model":"quov-latest","answers":{"c":{"type":"choice","choice":"red","probabilities":{"red":0.8,"blue":0.1,"green":0.1},"confidence":0.7},)"
                     R"("n":{"type":"noul","noul":0.25},"s":{"type":"score","score":1.0,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.2,"1":0.6,"2":0.2},"confidence":0.4}},"usage":{"input_tokens":3,"output_tokens":1}})");
  const std::string req = request_json("quov-latest");
  // The key has a space on each side to show that it is sent on untrimmed, although a key of
  // nothing but a space is refused. After "Bearer" and its own space comes the key's leading one,
  // which makes the two spaces checked below.
  auto [line, status] = evaluate(R"({"request":)" + req + R"(,"backend":{"kind":"quov","endpoint":")" +
                                 service.url("/v1/unoform") + R"("},"apiKey":" key "})");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(line.starts_with(R"({"type":"result","result":{"model":"quov-latest","answers":{"c":)")) << line;
  auto seen = service.last();
  EXPECT_EQ(seen.path, "/v1/unoform");
  // (The test server trims the trailing space of the header it hands over.)
  EXPECT_TRUE(seen.authorization.starts_with("Bearer  key")) << seen.authorization;
  // The service must get the request alone, without the backend and apiKey around it. The expected
  // text comes from the program's own parser and writer, so this compares what was sent with the
  // compact form they produce.
  EXPECT_EQ(seen.body, tovra::decision::DecisionRequest::from_json_text(req).to_json());
}

// A hosted service that never answers until the test ends.
class SilentService {
 public:
  SilentService() {
    server_.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so that a test can learn that the request has arrived while its
      // answer is still held back. The wait has a bound of its own, in case the gate isn't opened.
      ++requests_;
      release_.wait(std::chrono::seconds(60));
      res.status = 500;
    });
    server_.start();
  }
  // Runs before the members are destroyed, so a handler still waiting is let go before the server
  // it runs on is taken down.
  ~SilentService() { release_.open(); }
  std::string url() const { return server_.url("/v1/unoform"); }
  bool wait_for_request() {
    // Polls for up to 30 s: 3,000 rounds of 10 ms.
    for (int i = 0; i < 3000 && requests_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return requests_ > 0;
  }

 private:
  // The gate and the counter are declared before the server and so are destroyed after it, as its
  // handlers use both.
  tovra::test::Gate release_;
  std::atomic<int> requests_{0};
  tovra::test::LoopbackServer server_;
};

TEST_F(DecideEndToEnd, ClosingStdinOrASignalCancelsAHangingRemoteEvaluationAtOnce) {
  // 0: the end of input; a hangup ends the run as SIGTERM does.
  for (const int by_signal : {0, SIGTERM, SIGHUP}) {
    SilentService service;
    Harness h("evaluate", env());
    h.send(R"({"request":)" + request_json("quov-latest") + R"(,"backend":{"kind":"quov","endpoint":")" + service.url() +
           R"("},"apiKey":"k"})" "\n");
    // Cancelling earlier would prove less: the harness might not have reached the network yet, and
    // the test is about a request that hangs there.
    ASSERT_TRUE(service.wait_for_request());
    const auto start = std::chrono::steady_clock::now();
    if (by_signal) {
      // Without its handler the signal would take its default action and kill the process: no
      // "cancelled" line, and for SIGTERM a status of 143 instead of 0.
      await_handler(h.pid(), by_signal);
      ::kill(h.pid(), by_signal);
    } else {
      h.close_stdin();
    }
    EXPECT_EQ(h.line(), R"({"type":"cancelled"})");
    EXPECT_EQ(h.wait(), 0);
    // Within a second as a rule; the bound is loose for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(DecideEndToEnd, AByteAfterTheInputCancelsALocalEvaluationAndTheProcessEndsAtOnce) {
  install_vesk(models());
  Harness h("evaluate", env());
  // The stray byte goes out together with the line, so it is there from the start and the
  // evaluation has little chance to finish first. One byte is enough to cancel; it need not be a
  // whole line.
  h.send(local_input("vesk-en", models()) + "\nx");
  EXPECT_EQ(h.line(), R"({"type":"cancelled"})");
  EXPECT_EQ(h.wait(), 0);
}

// ---- resident ----

std::string open_line(const fs::path& store, const std::string& model = "vesk-en", const std::string& id = "s1") {
  // The id given here becomes the session's id as well, and comes back as "sessionId" in the later
  // events. The line carries its own newline.
  return R"({"type":"open","version":1,"id":")" + id + R"(","model":")" + model + R"(","modelStore":{"directory":")" +
         store.string() + R"("}})" "\n";
}

// Opening counts as generation 0, so the tests number the requests of a session from 1 upwards.
// The default model matches that of open_line().
std::string evaluate_line(const std::string& id, int generation, const std::string& model = "vesk-en") {
  return R"({"type":"evaluate","version":1,"id":")" + id + R"(","generation":)" + std::to_string(generation) +
         R"(,"request":)" + request_json(model) + "}\n";
}

TEST_F(DecideEndToEnd, ResidentSessionServesSerialRequestsUntilShutdown) {
  install_vesk(models());
  Harness h("resident", env());
  h.send(open_line(models()));
  // The event names the folder with its links resolved, so the expected path is made canonical
  // too. "loaded" is false because opening checks the model without loading it: the first request
  // does that.
  const std::string canonical = fs::canonical(models()).string();
  EXPECT_EQ(h.line(), R"({"version":1,"type":"opened","id":"s1","sessionId":"s1","generation":0,"model":"vesk-en@)"
                      "152ad20c88f8ea9b6d1acf3ed0e06b002d38b2b4\",\"modelDirectory\":\"" +
                          canonical + R"(","loaded":false})");
  std::string first;
  for (int g = 1; g <= 3; ++g) {
    h.send(evaluate_line("r" + std::to_string(g), g));
    auto result = h.line();
    ASSERT_TRUE(result);
    Value event = tovra::json::parse(*result);
    EXPECT_EQ(event["type"], "result");
    // The result comes first in the event and these keys after it. For the second request the line
    // ends in ,"version":1,"id":"r2","sessionId":"s1","generation":2} and comparing that end as
    // text also fixes the order of the keys.
    const std::string tail = R"(,"version":1,"id":"r)" + std::to_string(g) + R"(","sessionId":"s1","generation":)" +
                             std::to_string(g) + "}";
    EXPECT_TRUE(result->ends_with(tail)) << *result;
    // The same request gives the same answers every time.
    if (g == 1) first = event["result"].dump();
    EXPECT_EQ(event["result"].dump(), first);
  }
  // A shutdown carries no generation. The closing event reports that of the last request served, 3
  // here, and answers to the shutdown's own id.
  h.send(R"({"type":"shutdown","version":1,"id":"bye"})" "\n");
  EXPECT_EQ(h.line(), R"({"version":1,"type":"closed","id":"bye","sessionId":"s1","generation":3,"reason":"shutdown"})");
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(DecideEndToEnd, ResidentRequestWhileBusyRefusalsAndLimitsEndTheSession) {
  install_vesk(models());
  {
    // A second line already waiting when a request is admitted: the
    // request never reaches the model.
    Harness h("resident", env());
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    // Both lines go out in one call, so that the second is waiting when the first is looked at.
    // The error names r1, the request that was given up, and not r2, which caused it. The session
    // ends with status 0, as it does for the other errors here that name a request.
    h.send(evaluate_line("r1", 1) + evaluate_line("r2", 2));
    EXPECT_EQ(h.line(), R"({"type":"error","message":"Resident requests must be serial; stdin changed during )"
                        R"(evaluation.","version":1,"id":"r1","sessionId":"s1","generation":1})");
    EXPECT_EQ(h.wait(), 0);
  }
  {
    Harness h("resident", env());
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    // "s1" was used by the open line and by no request so far, which shows that the id of the
    // session counts as taken too.
    h.send(evaluate_line("s1", 1));
    EXPECT_EQ(h.line(), R"({"version":1,"type":"error","id":"s1","sessionId":"s1","generation":1,)"
                        R"("message":"Resident request IDs cannot be replayed."})");
    EXPECT_EQ(h.wait(), 0);
  }
  {
    // Evaluate and end of input together: the request is cancelled, or, if
    // it finished first, the session closes on the end of input.
    Harness h("resident", env());
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    h.send(evaluate_line("r1", 1));
    h.close_stdin();
    auto event = h.line().value_or("");
    if (event.starts_with(R"({"type":"result")"))
      EXPECT_EQ(h.line(), R"({"version":1,"type":"closed","id":null,"sessionId":"s1","generation":1,"reason":"stdin_closed"})");
    else
      EXPECT_EQ(event, R"({"type":"cancelled","version":1,"id":"r1","sessionId":"s1","generation":1})");
    EXPECT_EQ(h.wait(), 0);
  }
  // A signal to an idle session has no request to cancel, so the event is "closed" with the reason
  // "cancelled", a null id and generation 0, and not the "cancelled" event that a running request
  // gets.
  for (const int signo : {SIGTERM, SIGHUP}) {
    Harness h("resident", env());
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    await_handler(h.pid(), signo);
    ::kill(h.pid(), signo);
    EXPECT_EQ(h.line(), R"({"version":1,"type":"closed","id":null,"sessionId":"s1","generation":0,"reason":"cancelled"})")
        << signo;
    EXPECT_EQ(h.wait(), 0);
  }
}

// A request of `questions` choices of 8 options each (as many as the probe
// model takes) whose compact text is just under the 2,000,000 bytes a
// request may have: the room goes to the instructions, or with `long_names`
// to the names of the options, which the answer repeats: its answer is then
// about as long as the request.
std::string request_near_the_bound(int questions, bool long_names) {
  // Each question gets an equal share, rounded down: 31,093 bytes for each of 64. Starting from
  // 1,990,000 leaves 10,000 bytes for the text around the questions.
  const std::size_t room = 1'990'000 / questions;
  // With one-byte descriptions, eight options take 8 * (name + 7) - 1 bytes, which is solved here
  // for the name. The 160 is the 100 + 60 of `fixed` below and must change with it; the 25 keeps
  // room for five words of instructions. For 64 questions the name is 30,909 / 8 - 7 = 3,856
  // bytes, the options take 30,903, and 30 bytes remain for six words.
  const std::size_t name = long_names ? (room - 160 - 25 + 1) / 8 - 7 : 59;
  const std::size_t description = long_names ? 1 : 50;
  std::string criteria;
  for (int o = 0; o < 8; ++o) {
    std::string option = "option-" + std::to_string(o) + "-";
    // Padding comes after the option's number, so the names stay distinct however long they are;
    // equal names would be duplicate keys in the JSON object.
    option.resize(name, 'n');
    criteria += (o ? R"(,")" : R"(")") + option + R"(":")" + std::string(description, 'd') + '"';
  }
  const std::size_t fixed = 100 + criteria.size() + 60;  // all of a question but its instructions
  // In whole words of five bytes, rounded down so that the share isn't exceeded. With short names
  // the options take 919 bytes and `fixed` is 1,079, which gives 6,002 words for each of 64
  // questions and 397,784 for a single one.
  const std::size_t words = (room - fixed) / 5;
  std::string instructions;
  for (std::size_t w = 0; w < words; ++w) instructions += "pick ";
  std::string text = R"({"state":"pick one","model":"vesk-en","questions":{)";
  // Numbering from 100 gives each name three digits (q100 to q163 for 64 questions), so that all
  // questions have the same length.
  for (int q = 0; q < questions; ++q)
    text += (q ? R"(,"q)" : R"("q)") + std::to_string(100 + q) + R"(":{"type":"choice","instructions":")" +
            instructions + R"(","criteria":{)" + criteria + "}}";
  return text + "}}";
}

// After a request and its answer near their bounds, the idle session is
// back within 16 MiB of its size before the request (after a first request
// that loaded the model) within 4 s (2 s asked, with room for a loaded
// machine): what the request took is given back, the model stays.
TEST_F(DecideEndToEnd, TheIdleResidentSessionGivesBackWhatARequestTook) {
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAllocatorSkip;
  install_vesk(models());
  struct Case {
    const char* what;
    int questions;
    bool long_names;
  };
  const Case cases[] = {
      {"one choice of long instructions", 1, false},
      {"64 choices", 64, false},
      {"64 choices of long names, repeated in the answer", 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new process for each case, since memory kept from an earlier case would raise the starting
    // size and hide growth.
    Harness h("resident", env());
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    h.send(evaluate_line("r1", 1));
    ASSERT_TRUE(h.line().value_or("").starts_with(R"({"type":"result")"));
    // Gives the session time to become idle and return what the first request took. Measured at
    // once, `before` could be too high and the bound below too easy to meet.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t before = tovra::test::resident_size(h.pid());
    const std::string request = request_near_the_bound(c.questions, c.long_names);
    ASSERT_LT(request.size(), 2'000'000u);
    h.send(R"({"type":"evaluate","version":1,"id":"r2","generation":2,"request":)" + request + "}\n");
    const std::string answer = h.line().value_or("");
    ASSERT_TRUE(answer.starts_with(R"({"type":"result")")) << answer.substr(0, 300);
    const std::size_t replied = tovra::test::resident_size(h.pid());
    // The bound is `before` plus 16 MiB, with 4 s to get there. The size at the answer, taken just
    // above, is not checked: it is printed to show how much was given back.
    const std::size_t idle = tovra::test::resident_size_within(h.pid(), before + (16u << 20), std::chrono::seconds(4));
    std::printf("[ figures  ] %s (answer %zu bytes): %.1f MiB before, %.1f MiB at the answer, %.1f MiB once idle\n",
                c.what, answer.size(), before / 1048576.0, replied / 1048576.0, idle / 1048576.0);
    EXPECT_LE(idle, before + (16u << 20));
    EXPECT_EQ(h.wait(), 0);
  }
}

TEST_F(DecideEndToEnd, ResidentFailuresWriteTheFinalErrorAndStatusOne) {
  install_vesk(models());
  // It has no newline, so as the only input it could also be reported as an incomplete line. The
  // size message shows that the limit is applied without waiting for the line to end.
  const std::string over_long = std::string(3'000'001, ' ');
  const std::pair<std::string, std::string> cases[] = {
      {"", "Missing resident open request."},
      {evaluate_line("r1", 1), "Open the resident decision session first."},
      {R"({"type":"open","version":2,"id":"s","model":"vesk-en","modelStore":{"directory":"/x"}})" "\n",
       "Resident decisions require protocol version 1."},
      {"{}\n", "Invalid resident open request."},
      {over_long, "Protocol line exceeded its size limit."},
  };
  // No session was opened in any of these cases, so the error has a null id and names no session.
  // Unlike an error tied to a request, it ends the process with status 1.
  for (const auto& [input, message] : cases) {
    auto r = tovra::test::exec_tovra("tovra-decision-harness", {"resident"}, input, env());
    EXPECT_EQ(r.status, 1) << input.substr(0, 60);
    EXPECT_EQ(r.out, R"({"version":1,"type":"error","id":null,"message":")" + message + "\"}\n") << input.substr(0, 60);
  }
  // A refused admission; the input stays open, or its end would win.
  const std::pair<std::string, std::string> refused[] = {
      {"dorvik-v3.1-0.6b-f16", "This model does not support resident ONNX evaluation; use one-shot evaluation."},
      {"ruxa-4b",
       "Ruxa 1.0 4B (Experimental) (ruxa-4b) is not installed. Download it through the owning app's Models → + → "
       "Provider → Mevaro."},
  };
  // Neither model is installed here, yet the first gets the message about resident use: whether a
  // model can be resident at all is checked before its files are looked for.
  for (const auto& [model, message] : refused) {
    Harness h("resident", env());
    h.send(open_line(models(), model));
    EXPECT_EQ(h.line(), R"({"version":1,"type":"error","id":null,"message":")" + message + "\"}");
    EXPECT_EQ(h.wait(), 1);
  }
  // After "opened": a second open, and an over-long line.
  for (const std::string& next : {open_line(models()), over_long}) {
    Harness h("resident", env());
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    h.send(next);
    // Read before wait(), which closes the input. Each of the two messages is accepted for either
    // line, so this checks that the session ends in one of these errors, not which line causes
    // which.
    auto last = h.line().value_or("");
    EXPECT_EQ(h.wait(), 1);
    EXPECT_TRUE(last == R"({"version":1,"type":"error","id":null,"message":"A resident session cannot be reopened or change its model store."})" ||
                last == R"({"version":1,"type":"error","id":null,"message":"Protocol line exceeded its size limit."})")
        << last;
  }
}

// ---- tovra decide and the agent ----

class DecideCommands : public DecideEndToEnd {
 protected:
  // One sandbox serves the whole suite: it exists before the first test runs and is deleted after
  // the last. Tests of this suite therefore share it, while their data and model folders are
  // separate.
  static void SetUpTestSuite() { sandbox_ = new tovra::test::SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  tovra::test::Exec tovra(const std::vector<std::string>& args, const std::string& input = "") {
    return tovra::test::exec_tovra("tovra", args, input, env());
  }
  // Returns the new connection's id, or an empty string when the printed registry doesn't hold it.
  // `args` must begin with "--name" and the name, because the connection is looked up by args[1].
  // A key goes in through standard input, with the flag added for it; an empty key means that none
  // is given.
  std::string add(const std::vector<std::string>& args, const std::string& key = "") {
    std::vector<std::string> all = {"add-provider"};
    all.insert(all.end(), args.begin(), args.end());
    if (!key.empty()) all.push_back("--api-key-stdin");
    auto r = tovra(all, key);
    EXPECT_EQ(r.status, 0) << r.err;
    const Value registry = tovra::json::parse(r.out);
    for (const auto& c : registry["connections"])
      if (c["name"] == args[1]) return c["id"];
    return "";
  }
  static tovra::test::SecretServiceSandbox* sandbox_;
};

tovra::test::SecretServiceSandbox* DecideCommands::sandbox_ = nullptr;

TEST_F(DecideCommands, DecideReadsAFileOrStdinAndPrintsThePrettyResponse) {
  install_vesk(models());
  add({"--name", "Local", "--provider", "mevaro", "--model", "vesk-en"});
  write_file(dir_ / "request.json", request_json("vesk-en"));
  auto from_file = tovra({"decide", "--connection", "Local", (dir_ / "request.json").string()});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_TRUE(from_file.out.starts_with("{\n  \"model\": \"vesk-en@")) << from_file.out;
  auto from_stdin = tovra({"decide", "--connection", "Local"}, request_json("vesk-en"));
  // Both ways must print the same bytes, which also relies on the model giving equal answers to
  // equal requests.
  EXPECT_EQ(from_stdin.out, from_file.out);

  // The request is read before the connection is looked up.
  auto malformed = tovra({"decide", "--connection", "Nobody"}, "{");
  EXPECT_EQ(malformed.status, 1);
  EXPECT_TRUE(malformed.err.starts_with("tovra: EOF while parsing") || malformed.err.find("line 1") != std::string::npos)
      << malformed.err;
  // The same unknown connection with a valid request: now the lookup is reached and its message
  // appears, which confirms the order tested just above.
  EXPECT_EQ(tovra({"decide", "--connection", "Nobody"}, request_json("vesk-en")).err,
            "tovra: No provider selected. Add a connection in Tovra’s Providers screen.\n");
  EXPECT_EQ(tovra({"decide", "--connection", "Local", (dir_ / "missing.json").string()}).err,
            "tovra: No such file or directory (os error 2)\n");
}

// A request file is refused for its size before anything is parsed or
// looked up, reading no further than the limit; so is a file that is not a
// regular one (a pipe or a device may never end). Each case runs under a
// cap on memory and is killed when silent, so a fault fails instead of
// eating the machine or hanging.
TEST_F(DecideCommands, ARequestFileIsRefusedForItsSizeBeforeItIsRead) {
  // AddressSanitizer reserves far more address space for its shadow memory than the cap below
  // allows, so the program could not start under it.
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAddressLimitSkip;
  constexpr size_t kLimit = tovra::decision::DecisionRequest::kMaxBytes;
  const std::string request = request_json("vesk-en");
  // Spaces after a JSON value are legal, so the padded file still parses. At exactly the limit it
  // gets as far as the connection lookup and fails there on "Nobody"; the next file, one byte
  // longer, is refused for its size.
  write_file(dir_ / "at-limit.json", request + std::string(kLimit - request.size(), ' '));
  write_file(dir_ / "over-limit.json", request + std::string(kLimit + 1 - request.size(), ' '));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A writer that never writes nor closes.
  rt::UniqueFd writer(::open((dir_ / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  // On Linux a FIFO opened for both reading and writing opens without waiting for a peer. While
  // this descriptor is held, the command's own open doesn't block for want of a writer, and its
  // reads don't come to an end of file. Close-on-exec keeps the children from inheriting it.
  ASSERT_TRUE(writer);
  const std::string too_large = "tovra: Decision request exceeds its size limit.\n";
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "at-limit.json", "tovra: No provider selected. Add a connection in Tovra’s Providers screen.\n"},
      {dir_ / "over-limit.json", too_large},
      {dir_ / "fifo", too_large},
      {"/dev/zero", too_large},
      {dir_.path(), "tovra: Is a directory (os error 21)\n"},
  };
  tovra::test::ExecOptions options;
  options.kill_when_silent = true;
  for (const auto& [path, message] : cases) {
    // prlimit sets the cap and then becomes the command, so the status and messages seen here are
    // those of tovra. The cap is 4 GiB of address space: reading /dev/zero without a limit would
    // hit it instead of filling the machine.
    auto r = tovra::test::exec_path("/usr/bin/prlimit",
                                    {"prlimit", "--as=4294967296", "--", std::string(TOVRA_BIN_DIR) + "/tovra",
                                     "decide", "--connection", "Nobody", path.string()},
                                    "", env(), options);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, message) << path;
  }
}

// ONNX Runtime's telemetry would leave a session file with a device id and
// a debug log in TMPDIR (and report to its vendor) from every process that
// makes an ONNX Runtime environment.
TEST_F(DecideCommands, ALocalDecisionLeavesNothingInTmpdir) {
  install_vesk(models());
  add({"--name", "Local", "--provider", "mevaro", "--model", "vesk-en"});
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  std::vector<std::string> with_tmp = env();
  with_tmp.push_back("TMPDIR=" + tmp.string());
  // Whatever the caller's environment says (the test run's turns it off).
  with_tmp.push_back("ORT_DISABLE_TELEMETRY=0");

  // The one-shot path comes first, then the resident one, both with the same TMPDIR. The resident
  // process has to be gone before the folder is listed, so that anything it writes on its way out
  // is counted as well.
  auto decided = tovra::test::exec_tovra("tovra", {"decide", "--connection", "Local"}, request_json("vesk-en"), with_tmp);
  EXPECT_EQ(decided.status, 0) << decided.err;
  {
    Harness h("resident", with_tmp);
    h.send(open_line(models()));
    ASSERT_TRUE(h.line());
    h.send(evaluate_line("r1", 1));
    auto result = h.line().value_or("");
    EXPECT_TRUE(result.starts_with(R"({"type":"result")")) << result;
    h.send(R"({"type":"shutdown","version":1,"id":"bye"})" "\n");
    ASSERT_TRUE(h.line());
    EXPECT_EQ(h.wait(), 0);
  }
  std::vector<std::string> left;
  // Collecting the names, where a test for emptiness would do, makes a failure print what was left
  // behind.
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(DecideCommands, AgentEvaluatesThroughEachConnectionKindAfterItsChecks) {
  install_vesk(models());
  tovra::test::FakeService service;
  // The two services answer in different shapes: this one with a list of named predicates, the
  // other with an object keyed by question.
  service.reply(200, R"({"model":"gpt-6-luna","answers":[{"name":"n","type":"predicate","probability":0.9}],)"
                     R"("usage":{"input_tokens":1,"output_tokens":1}})");
  tovra::test::FakeService quov;
  quov.reply(200, R"({"model":"quov-latest","answers":{"n":{"type":"noul","noul":0.25}}})");
  const std::string local = add({"--name", "Local", "--provider", "mevaro", "--model", "vesk-en"});
  const std::string luna = add({"--name", "Luna", "--provider", "openai-decisions", "--model", "gpt-6-luna",
                                "--base-url", service.url("/v1/")},
                               "sk-test");
  const std::string chat = add({"--name", "Chat", "--provider", "ollama", "--base-url", "http://127.0.0.1:9"});
  ASSERT_FALSE(local.empty());
  ASSERT_FALSE(luna.empty());
  const std::string noul = R"({"state":"s","model":"gpt-6-luna","questions":{"n":{"type":"noul","instructions":"i"}}})";
  const auto call = [&](const std::string& id, const std::string& params) {
    return R"({"id":")" + id + R"(","method":"decisions.evaluate","params":)" + params + "}\n";
  };
  // Request 1 names its connection by id and request 2 by name, so both forms are accepted.
  // Requests 2 and 3 fail on the model and on the kind of connection. In request 5 the number is
  // not taken for a connection; its params are read as a whole harness input instead, where
  // connectionId is an unknown field.
  std::string input = call("1", R"({"connectionId":")" + local + R"(","request":)" + request_json("vesk-en") + "}") +
                      call("2", R"({"connectionId":"Luna","request":)" + request_json("gpt-6-mini") + "}") +
                      call("3", R"({"connectionId":"Chat","request":)" + noul + "}") +
                      call("4", R"({"connectionId":")" + luna + R"(","request":)" + noul + "}") +
                      call("5", R"({"connectionId":7,"request":)" + noul + "}") +
                      call("6", R"({"request":)" + noul + R"(,"backend":{"kind":"quov","endpoint":")" +
                                    quov.url("/q") + R"("},"apiKey":"k"})");
  // Standard input stays open until every reply is in: its end aborts the
  // agent's requests.
  tovra::test::AgentChild agent(env());
  ASSERT_TRUE(agent.send(input));
  std::map<std::string, Value> replies;
  // Replies are kept by id, as requests running side by side may be answered in any order. The
  // loop counts distinct ids, so a second reply to the same request would not stand in for a
  // missing one.
  while (replies.size() < 6) {
    auto line = agent.next_line();
    ASSERT_TRUE(line) << agent.err();
    Value v = tovra::json::parse(*line);
    replies[v["id"]] = v;
  }
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(replies["1"]["type"], "result") << replies["1"];
  EXPECT_TRUE(replies["1"]["result"]["model"].get<std::string>().starts_with("vesk-en@"));
  EXPECT_EQ(replies["2"]["message"], "OpenAI Decisions currently supports gpt-6-luna.");
  EXPECT_EQ(replies["3"]["message"], "Choose a decision-model connection.");
  EXPECT_EQ(replies["5"]["message"].get<std::string>().substr(0, 25), "unknown field `connection");
  // The stored base URL loses its trailing slash before "/decisions".
  EXPECT_EQ(replies["4"]["type"], "result") << replies["4"];
  EXPECT_EQ(service.last().path, "/v1/decisions");
  // Request 4 alone reached the service: the unsupported model of request 2 was refused before
  // anything was sent.
  EXPECT_EQ(service.requests(), 1);
  // A whole harness input as params, without a connection.
  EXPECT_EQ(replies["6"]["result"], tovra::json::parse(R"({"model":"quov-latest","answers":{"n":{"type":"noul","noul":0.25}},"usage":null})"));
  EXPECT_EQ(quov.last().path, "/q");
}

}  // namespace
