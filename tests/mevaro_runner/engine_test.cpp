// Engine loading: batching, the layout id, runner choice, device refusals,
// file errors and the question-JSON entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ruxa.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using engine::Device;
using test::Json;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// A batch costs its longest row times its row count. Rows are taken in order, and a new batch
// starts when the next row would push that cost over max_tokens or the count over max_rows. A cost
// equal to the limit still fits: with limit 10, two rows of 5 cost 10 and stay together, while a
// third would make 15.
TEST(Batches, CutsGreedilyByCellsAndRows) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::uint64_t max_tokens;
    std::uint64_t max_rows;
    // Half-open row ranges [begin, end) that join without gaps: {0, 2}, {2, 3} covers rows 0, 1
    // and 2.
    Pairs expected;
  };
  // A row over the limit on its own still gets a batch, so {100} under 50 is not an error. In {2,
  // 9, 3, 4} the first two rows cost 9 * 2 = 18 and a third would cost 9 * 3 = 27, hence the cut
  // at 2. In the last case the second length is 2^63; doubled, it wraps to 0 in 64 bits and would
  // seem to fit.
  const Case cases[] = {
      {{}, 10, engine::kNoRowCap, {}},
      {{5, 5, 5}, 10, engine::kNoRowCap, {{0, 2}, {2, 3}}},
      {{3, 100}, 50, engine::kNoRowCap, {{0, 1}, {1, 2}}},
      {{100}, 50, engine::kNoRowCap, {{0, 1}}},
      {{1, 1, 1, 1, 1}, 1000, 2, {{0, 2}, {2, 4}, {4, 5}}},
      // The new batch starts with longest 3, so [3, 4] fits in 20.
      {{2, 9, 3, 4}, 20, engine::kNoRowCap, {{0, 2}, {2, 4}}},
      {{20000, 20000}, 32768, engine::kNoRowCap, {{0, 1}, {1, 2}}},
      // A product that would overflow 64 bits still starts a new batch.
      {{1, UINT64_MAX / 2 + 1}, UINT64_MAX, engine::kNoRowCap, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::batches(c.lengths, c.max_tokens, c.max_rows), c.expected)
        << ::testing::PrintToString(c.lengths);
  }
  // 100 rows of 300 ids: 109 rows (32700 cells) per batch.
  const Pairs hundred{{0, 100}};
  EXPECT_EQ(engine::batches(std::vector<std::uint64_t>(100, 300), 32768, engine::kNoRowCap), hundred);
  // A 110th row would cost 33000 cells, over 32768. The cut is greedy and does not even out the
  // sizes, so the second batch gets the 91 rows left.
  const Pairs many{{0, 109}, {109, 200}};
  EXPECT_EQ(engine::batches(std::vector<std::uint64_t>(200, 300), 32768, engine::kNoRowCap), many);
}

// Well-formed JSON without a string under "layout" gives one fixed message that carries no path,
// unlike the file and syntax errors in the next test.
TEST(LayoutOf, NeedsAnObjectWithALayoutString) {
  tovra::test::TempDir dir;
  const auto path = dir / "m.json";
  // A number, null, a nested object and a missing key all count as no layout, and so does a top
  // level that is not an object, even a bare string that spells a supported id.
  const char* no_layout[] = {R"({"layout": 3})", "[1, 2]", R"({"layout": null})", "{}",
                             R"({"layout": {"id": "vesk-markers-v1"}})", R"("vesk-markers-v1")"};
  for (const char* text : no_layout) {
    test::write_text(path, text);
    auto id = engine::layout_of(path);
    ASSERT_FALSE(id.ok()) << text;
    EXPECT_EQ(id.error().to_string(), "model files: decision layer has no layout") << text;
  }
  // The unknown engine "x" is ignored here: layout_of reads the id and leaves the engine check to
  // the runner's own load.
  test::write_text(path, R"({"engine": "x", "layout": "ruxa-pointer-v1"})");
  auto id = engine::layout_of(path);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(*id, "ruxa-pointer-v1");
}

TEST(LayoutOf, FileAndJsonErrorsCarryThePath) {
  tovra::test::TempDir dir;
  const auto missing = dir / "none.json";
  auto gone = engine::layout_of(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(),
            "model files: " + missing.string() + ": No such file or directory (os error 2)");

  const auto bad = dir / "bad.json";
  test::write_text(bad, "{\"layout\": ");
  auto broken = engine::layout_of(bad);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), Error::Kind::Model);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The parser's own
  // words after the path are left open.
  EXPECT_EQ(broken.error().message().rfind(bad.string() + ": ", 0), 0u) << broken.error().message();
}

// Ids must match exactly: the three cases differ from supported ones in letter case, in version
// and by a missing suffix. The expected text spells out the supported list in order, so adding a
// layout to the engine means updating it here.
TEST(Load, UnknownLayoutsListEverySupportedId) {
  for (const char* id : {"Vesk-Markers-v1", "vesk-markers-v2", "ruxa-pointer"}) {
    auto m = test::model("vesk_probe", test::vesk_config({{"layout", id}}));
    auto e = engine::load(m.files, Device::Cpu, 4);
    ASSERT_FALSE(e.ok()) << id;
    EXPECT_EQ(e.error().to_string(),
              std::string("model files: this version of mevaro cannot run layout ") + id +
                  " (supported: vesk-markers-v1, gliclass-uni-v1, nli-pairs-v1, decider-slots-v1, "
                  "ruxa-pointer-v1, qwen3guard-gen-v1, sarn-option-marker-v1, decision-endpoint-v1); "
                  "upgrade mevaro");
  }
}

// engine::load returns a common engine type, so the cast to the concrete class is what shows which
// runner was chosen. The ruxa load also covers an empty third argument.
TEST(Load, PicksTheRunnerByLayout) {
  auto vesk = test::model("vesk_probe", test::vesk_config());
  auto v = engine::load(vesk.files, Device::Cpu, 4);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_NE(dynamic_cast<const onnx::OnnxModel*>(v->get()), nullptr);
  EXPECT_EQ((*v)->builtin_questions(), nullptr);

  auto ruxa = test::model("ruxa_probe", test::ruxa_config());
  auto r = engine::load(ruxa.files, Device::Cpu, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(dynamic_cast<const ruxa::RuxaModel*>(r->get()), nullptr);
}

// These six configs and the two in PicksTheRunnerByLayout make up the eight ids in the supported
// list. Two of them share markers_probe, so the config's layout, not the graph, decides the
// runner.
TEST(Load, EveryLayoutIdHasARunner) {
  const struct {
    const char* graph;
    Json config;
    bool builtin;
  } cases[] = {
      {"markers_probe", test::sarn_config(), false},     {"nli_probe", test::nli_config(), false},
      {"markers_probe", test::gliclass_config(), false}, {"decision_probe", test::decision_config(), false},
      {"decider_probe", test::decider_config(), false},  {"guard_probe", test::guard_config(), true},
  };
  for (const auto& c : cases) {
    auto m = test::model(c.graph, c.config);
    auto e = engine::load(m.files, Device::Cpu, 1);
    ASSERT_TRUE(e.ok()) << c.graph << ": " << e.error().to_string();
    // Among these layouts, guard_probe's is the one that brings its own questions; the others
    // return null, which callers must check for.
    EXPECT_EQ((*e)->builtin_questions() != nullptr, c.builtin) << c.graph;
    // The question-JSON entry parses and runs like run().
    auto out = (*e)->run_json("hello", Json::parse(R"({"unsafe": {"type": "noul", "instructions": "is it unsafe"}})"));
    ASSERT_TRUE(out.ok()) << c.graph << ": " << out.error().to_string();
    EXPECT_EQ(out->scores.size(), 1u);
    // Metal is refused by every family.
    auto metal = engine::load(m.files, Device::Metal, 1);
    ASSERT_FALSE(metal.ok()) << c.graph;
    EXPECT_EQ(metal.error().kind(), Error::Kind::Model);
  }
}

// Metal is worded differently by the two families, while the CUDA text is the same. The messages
// hold for a build without MLX and CUDA support; a build with either would need other
// expectations.
TEST(Load, DeviceRefusalsDependOnTheFamily) {
  struct Case {
    const char* graph;
    Json config;
    Device device;
    std::string message;
  };
  const Case cases[] = {
      {"vesk_probe", test::vesk_config(), Device::Metal, "model files: this build of mevaro has no MLX support"},
      {"vesk_probe", test::vesk_config(), Device::Cuda, "model files: this build of mevaro has no CUDA support"},
      {"ruxa_probe", test::ruxa_config(), Device::Metal,
       "model files: the Metal device runs on MLX, not ONNX Runtime"},
      {"ruxa_probe", test::ruxa_config(), Device::Cuda, "model files: this build of mevaro has no CUDA support"},
  };
  for (const auto& c : cases) {
    auto m = test::model(c.graph, c.config);
    auto e = engine::load(m.files, c.device, 4);
    ASSERT_FALSE(e.ok()) << c.graph;
    EXPECT_EQ(e.error().to_string(), c.message) << c.graph;
  }
}

// One file is missing at a time, with a fresh model for each step so that an earlier broken path
// cannot cause the later error. A missing graph is reported as an Ort error and its text is left
// open; the tokenizer and calibration are Model errors that name the path.
TEST(Load, MissingFilesFailTheLoad) {
  for (const char* graph : {"vesk_probe", "ruxa_probe"}) {
    const Json config = std::string(graph) == "vesk_probe" ? test::vesk_config() : test::ruxa_config();
    auto m = test::model(graph, config);
    m.files.model = m.dir / "none.onnx";
    auto no_graph = engine::load(m.files, Device::Cpu, 4);
    ASSERT_FALSE(no_graph.ok()) << graph;
    EXPECT_EQ(no_graph.error().kind(), Error::Kind::Ort) << graph;

    auto t = test::model(graph, config);
    t.files.tokenizer = t.dir / "none.tokenizer.json";
    auto no_tokenizer = engine::load(t.files, Device::Cpu, 4);
    ASSERT_FALSE(no_tokenizer.ok()) << graph;
    EXPECT_EQ(no_tokenizer.error().to_string(),
              "model files: " + t.files.tokenizer.string() + ": No such file or directory (os error 2)")
        << graph;

    auto c = test::model(graph, config);
    // Calibration is optional, but once a path is set the file must exist: a missing one fails the
    // load instead of falling back to the default.
    c.files.calibration = c.dir / "none.calibration.json";
    auto no_calibration = engine::load(c.files, Device::Cpu, 4);
    ASSERT_FALSE(no_calibration.ok()) << graph;
    EXPECT_EQ(no_calibration.error().to_string(),
              "model files: " + c.files.calibration->string() + ": No such file or directory (os error 2)")
        << graph;
  }
}

// A file cut short, as by an interrupted download, keeps its first half.
void truncate_to_half(const std::filesystem::path& path) {
  // resize_file cuts the file in place, so callers pass a copy. Both calls throw on failure, which
  // fails the test instead of leaving a whole file behind.
  const auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, size / 2);
}

TEST(Load, TruncatedFilesFailTheLoadWithAnError) {
  for (const char* graph : {"vesk_probe", "ruxa_probe"}) {
    const Json config = std::string(graph) == "vesk_probe" ? test::vesk_config() : test::ruxa_config();
    auto g = test::model(graph, config);
    const auto cut_graph = g.dir / "cut.onnx";
    // The cut is made on a copy, since shortening the file that files.model names would spoil it
    // for later use.
    std::filesystem::copy_file(g.files.model, cut_graph);
    truncate_to_half(cut_graph);
    g.files.model = cut_graph;
    auto no_graph = engine::load(g.files, Device::Cpu, 4);
    ASSERT_FALSE(no_graph.ok()) << graph;
    EXPECT_EQ(no_graph.error().kind(), Error::Kind::Ort) << graph;

    auto t = test::model(graph, config);
    const auto cut_tokenizer = t.dir / "cut.tokenizer.json";
    std::filesystem::copy_file(t.files.tokenizer, cut_tokenizer);
    truncate_to_half(cut_tokenizer);
    t.files.tokenizer = cut_tokenizer;
    auto no_tokenizer = engine::load(t.files, Device::Cpu, 4);
    ASSERT_FALSE(no_tokenizer.ok()) << graph;
    EXPECT_EQ(no_tokenizer.error().kind(), Error::Kind::Model) << graph;
    // Where the JSON breaks depends on the tokenizer file's length, so the check stops at the path
    // prefix.
    EXPECT_TRUE(no_tokenizer.error().to_string().starts_with("model files: " + cut_tokenizer.string() + ": "))
        << no_tokenizer.error().to_string();
  }
}

// The order pinned here is: parse the config, check engine and layout, check the ruxa limits, read
// the calibration, read the tokenizer, check the device, open the graph. Moving a step in a loader
// changes which error users see and fails a case below.
TEST(Load, TheFirstFailingStepWins) {
  // Each case breaks its step and every later one; the earliest must be
  // reported. {config}, {calibration} and {tokenizer} stand for the paths.
  Json vesk_unparsable = test::vesk_config({{"engine", "x"}});
  // Dropping a required field makes parsing fail, while engine "x" would fail the next step; the
  // missing field must be reported first.
  vesk_unparsable.erase("max_len");
  struct Case {
    const char* graph;
    Json config;
    bool no_calibration;
    bool no_tokenizer;
    Device device;
    std::string message;
    bool prefix = false;  // the JSON reader adds the place of the failure
  };
  const std::string gone = ": No such file or directory (os error 2)";
  // Within a family, later rows repair the earliest fault and leave the rest broken, so the next
  // step comes to light. For ruxa, the token limits come before seq_multiple. The last row pairs a
  // graph outside the contract with Cuda: the device is refused before the graph's inputs are
  // looked at.
  const Case cases[] = {
      {"vesk_probe", vesk_unparsable, true, true, Device::Metal, "{config}: missing field `max_len`", true},
      {"vesk_probe", test::vesk_config({{"engine", "x"}}), true, true, Device::Metal,
       "unsupported engine/layout x/vesk-markers-v1; this runner serves onnx/vesk-markers-v1"},
      {"vesk_probe", test::vesk_config(), true, true, Device::Metal, "{calibration}" + gone},
      {"vesk_probe", test::vesk_config(), false, true, Device::Metal, "{tokenizer}" + gone},
      {"none", test::vesk_config(), false, false, Device::Metal, "this build of mevaro has no MLX support"},
      {"none", test::vesk_config(), false, false, Device::Cuda, "this build of mevaro has no CUDA support"},
      {"ruxa_probe", test::ruxa_config({{"engine", "x"}, {"max_state_tokens", 0}}), true, true, Device::Metal,
       "unsupported engine/layout x/ruxa-pointer-v1; this engine serves onnx/ruxa-pointer-v1"},
      {"ruxa_probe", test::ruxa_config({{"max_state_tokens", 0}, {"contract", {{"seq_multiple", 0}}}}), true, true,
       Device::Metal, "{config}: max_state_tokens=0 and max_row_tokens=128 must be positive"},
      {"ruxa_probe", test::ruxa_config({{"contract", {{"seq_multiple", 0}}}}), true, true, Device::Metal,
       "{config}: contract.seq_multiple must be positive"},
      {"ruxa_probe", test::ruxa_config(), true, true, Device::Metal, "{calibration}" + gone},
      {"ruxa_probe", test::ruxa_config(), false, true, Device::Metal, "{tokenizer}" + gone},
      {"none", test::ruxa_config(), false, false, Device::Metal, "the Metal device runs on MLX, not ONNX Runtime"},
      {"ruxa_extra_input", test::ruxa_config(), false, false, Device::Cuda,
       "this build of mevaro has no CUDA support"},
  };
  for (const auto& c : cases) {
    auto m = test::model(c.graph, c.config);
    if (c.no_calibration) m.files.calibration = m.dir / "none.calibration.json";
    if (c.no_tokenizer) m.files.tokenizer = m.dir / "none.tokenizer.json";
    std::string expected = "model files: " + c.message;
    // The first pair spells out its type so the braced list can be deduced; the other two convert
    // to it. An unset calibration gives an empty path, which does no harm because the messages
    // with {calibration} belong to cases that set one.
    for (const auto& [key, path] : {std::pair<std::string, std::filesystem::path>{"{config}", m.files.config},
                                    {"{calibration}", m.files.calibration.value_or("")},
                                    {"{tokenizer}", m.files.tokenizer}}) {
      // The npos test is needed because most messages lack a given placeholder, and replace at
      // npos would throw.
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), path.string());
    }
    auto e = engine::load(m.files, c.device, 4);
    ASSERT_FALSE(e.ok()) << expected;
    const std::string got = e.error().to_string();
    if (c.prefix) {
      EXPECT_EQ(got.rfind(expected, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

// A repeated key is refused; many JSON readers would silently keep the last value. The place of
// the failure may follow the cause, so the check is on the prefix.
TEST(ReadCalibration, ErrorsNameThePathAndTheCause) {
  auto dup = onnx::read_calibration(test::fixture("calibration-duplicate.json"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), Error::Kind::Model);
  EXPECT_EQ(dup.error().message().rfind(test::fixture("calibration-duplicate.json").string() +
                                            ": duplicate field `temperature`",
                                        0),
            0u)
      << dup.error().message();

  auto good = onnx::read_calibration(test::fixture("calibration.json"));
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good->temperature.size(), 3u);
}

// Without a calibration file the temperature is 1.0, which leaves logits unscaled. With the
// fixture, both the per-kind value (2.0) and the lookup for Choice with 4 (0.7) must come from the
// file.
TEST(Load, KeepsTheCalibrationOfTheFileOrTheDefault) {
  auto m = test::model("vesk_probe", test::vesk_config());
  auto plain = onnx::OnnxModel::load_files(m.files, Device::Cpu, 1);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->calibration().per_kind()[0], 1.0);

  m.files.calibration = test::fixture("calibration.json");
  auto tuned = onnx::OnnxModel::load_files(m.files, Device::Cpu, 1);
  ASSERT_TRUE(tuned.ok()) << tuned.error().to_string();
  EXPECT_EQ(tuned->calibration().per_kind()[0], 2.0);
  EXPECT_EQ(tuned->calibration().temperature(mevaro_decision::question::QuestionKind::Choice, 4), 0.7);
}

// One bad question fails the whole call, even though q1 is well formed. The error names q2, and
// the same engine then answers a good request.
TEST(RunJson, AMalformedQuestionIsADecisionErrorAndNothingRuns) {
  auto m = test::model("vesk_probe", test::vesk_config());
  auto e = engine::load(m.files, Device::Cpu, 1);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  const Json questions = Json::parse(R"({"q1": {"type": "noul", "instructions": "x"}, "q2": {"type": "Choice"}})");
  auto out = (*e)->run_json("state", questions);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Decision);
  // This stops the test before the next line dereferences the pointer. That line shows that a
  // decision error passes its own text through with no prefix added.
  ASSERT_NE(out.error().as_decision(), nullptr);
  EXPECT_EQ(out.error().to_string(), out.error().as_decision()->to_string());
  EXPECT_EQ(out.error().to_string().rfind("question q2: ", 0), 0u) << out.error().to_string();

  auto ok = (*e)->run_json("state", Json::parse(R"({"q1": {"type": "noul", "instructions": "x"}})"));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->scores.size(), 1u);
}

// to_string() adds the prefix for Ort and Model errors, while message() leaves it out; that is why
// tests that look for a path at the start use message(). The "tokenizer: " prefix comes from the
// wrapped decision error.
TEST(ErrorText, PrefixesByKind) {
  EXPECT_EQ(Error::ort("boom").to_string(), "onnx runtime: boom");
  EXPECT_EQ(Error::model("gone").to_string(), "model files: gone");
  EXPECT_EQ(Error::decision(mevaro_decision::Error::tokenizer("bad input")).to_string(), "tokenizer: bad input");
  EXPECT_EQ(Error::model("gone").message(), "gone");
}

}  // namespace
}  // namespace mevaro_runner
