// The probe graphs written by make_probes.py, run straight through ONNX
// Runtime: each echoes its inputs by its documented formula, and each broken
// variant is broken in exactly its documented way, so runner tests can build
// their expectations on them.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/run_command.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tovra::test::command_text;
using tovra::test::read_file;
using tovra::test::run_command;
using tovra::test::TempDir;

// Runs a Python script once per suite to write ONNX graphs, then opens them in ONNX Runtime and
// checks names, types, shapes and values. Small hand-made inputs travel as Feed records into run,
// which wraps them as tensors and returns the outputs by name as doubles. check_cases applies this
// to tables of expected results, while other tests call open and run directly. SetUpTestSuite must
// have filled the shared directory before model_path is used, and SetUp stops a test if the script
// failed. The last tests run the script again, into directories of their own.
const std::vector<std::string> kModels = {
    "vesk_probe",     "vesk_wide",        "vesk_narrow",       "vesk_logits_3d",      "vesk_logits_int",
    "vesk_no_act",    "vesk_no_qtype",    "ruxa_probe",        "ruxa_extra_input",    "ruxa_wrong_inputs",
    "ruxa_renamed_output", "ruxa_wide",   "ruxa_scores_3d",    "ruxa_scores_int",     "vesk_bench",
    "ruxa_bench",     "vesk_logits_one_row", "vesk_act_one_row"};

// One input tensor's data, kept alive while the session runs on it.
struct Feed {
  // Selects which of the two data vectors run reads; the other stays empty.
  ONNXTensorElementDataType type;
  // The product of the dimensions must equal the number of elements in the chosen vector, as in
  // {2, 4} with 8 values.
  std::vector<int64_t> shape;
  std::vector<int64_t> ints;  // int64 inputs
  // A vector of char, because vector<bool> packs its bits and offers no pointer to one byte per
  // element.
  std::vector<char> bools;    // bool inputs, one byte per element
};

Feed ints(std::vector<int64_t> shape, std::vector<int64_t> values) {
  return {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, std::move(shape), std::move(values), {}};
}

Feed bools(std::vector<int64_t> shape, std::vector<char> values) {
  return {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, std::move(shape), {}, std::move(values)};
}

// One output read back; int64 and float values both fit a double exactly here.
struct Output {
  ONNXTensorElementDataType type;
  std::vector<int64_t> shape;
  // In row-major order; stays empty when the element type is neither float nor int64.
  std::vector<double> values;
};

// The members are public because check_cases, a free function, calls them through a reference to
// the fixture.
class OnnxProbes : public ::testing::Test {
 public:
  // Keeps the outcome and the log instead of asserting, so that SetUp can fail each test with the
  // script's output.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::vector<std::string> argv = {TOVRA_PYTHON, TOVRA_MAKE_PROBES, dir_->path().string()};
    auto made = run_command(argv);
    made_ = made.exit_code == 0;
    log_ = command_text(argv) + "\n" + made.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << log_; }

  static fs::path model_path(const std::string& name) { return dir_->path() / (name + ".onnx"); }

  Ort::Session open(const std::string& name) { return open_file(model_path(name)); }

  // Separate from open so that graphs outside the shared directory can be loaded too. A graph that
  // cannot be loaded throws Ort::Exception. The session must not outlive env_, which belongs to
  // the fixture of the current test.
  Ort::Session open_file(const fs::path& path) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    // The level the decision runner uses.
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    return Ort::Session(env_, path.c_str(), options);
  }

  static std::vector<std::string> input_names(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    // The allocated name is freed at the end of the statement, after emplace_back has copied it
    // into a string. The order is the graph's declaration order, which the tests compare.
    for (size_t i = 0; i < session.GetInputCount(); ++i) names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    return names;
  }

  static std::vector<std::string> output_names(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (size_t i = 0; i < session.GetOutputCount(); ++i) names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return names;
  }

  // Feeds the named inputs (in the given order) and returns every output of
  // the graph by name. ONNX Runtime errors surface as Ort::Exception.
  static std::map<std::string, Output> run(Ort::Session& session, std::map<std::string, Feed>& feeds,
                                           const std::vector<std::string>& names) {
    // Describes the caller's own CPU memory. The tensors made with it point into the feeds without
    // copying, so the feeds must stay alive and unchanged until Run returns.
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> in_names;
    for (const auto& name : names) {
      // Only the listed names are sent, so a feed map may hold more than a graph takes. A listed
      // name without a feed throws std::out_of_range.
      Feed& f = feeds.at(name);
      if (f.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        values.push_back(Ort::Value::CreateTensor<int64_t>(memory, f.ints.data(), f.ints.size(), f.shape.data(), f.shape.size()));
      } else {
        // This untyped overload takes the size in bytes, which equals the element count because
        // each bool is one byte.
        values.push_back(Ort::Value::CreateTensor(memory, f.bools.data(), f.bools.size(), f.shape.data(), f.shape.size(),
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL));
      }
      in_names.push_back(name.c_str());
    }
    // Held in a local because out_names stores pointers into these strings, and they must last
    // through Run and the loop after it.
    const auto outs = output_names(session);
    std::vector<const char*> out_names;
    for (const auto& n : outs) out_names.push_back(n.c_str());
    // Results come back in the order of out_names, so results[i] belongs to outs[i] below.
    auto results = session.Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(), out_names.data(),
                               out_names.size());
    std::map<std::string, Output> read;
    for (size_t i = 0; i < outs.size(); ++i) {
      auto info = results[i].GetTensorTypeAndShapeInfo();
      Output out{info.GetElementType(), info.GetShape(), {}};
      const size_t n = info.GetElementCount();
      if (out.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        const float* p = results[i].GetTensorData<float>();
        out.values.assign(p, p + n);
      } else if (out.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        const int64_t* p = results[i].GetTensorData<int64_t>();
        out.values.assign(p, p + n);
      }
      read.emplace(outs[i], std::move(out));
    }
    return read;
  }

  static TempDir* dir_;
  static bool made_;
  static std::string log_;
  // Only fatal messages are logged, which keeps the error that one test provokes on purpose out of
  // the output.
  Ort::Env env_{ORT_LOGGING_LEVEL_FATAL, "tovra-test"};
};

TempDir* OnnxProbes::dir_ = nullptr;
// Stays false until the script exits with 0.
bool OnnxProbes::made_ = false;
std::string OnnxProbes::log_;

constexpr auto kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr auto kI64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

// Two rows of width 4 with three marker slots; row 1 is padded and uses two
// slots. qtype 2 and 1 keep both rows' kinds visible.
std::map<std::string, Feed> vesk_feeds() {
  // Row 0 reads positions 1, 3 and 2, so the ids 6, 8 and 7. Row 1 reads 9 and 10; its third
  // position is filler under a zero in marker_mask. The out-of-order positions would expose a
  // graph that ignored marker_pos.
  return {
      {"input_ids", ints({2, 4}, {5, 6, 7, 8, 9, 10, 0, 0})},
      {"attention_mask", ints({2, 4}, {1, 1, 1, 1, 1, 1, 0, 0})},
      {"marker_pos", ints({2, 3}, {1, 3, 2, 0, 1, 0})},
      {"marker_mask", bools({2, 3}, {1, 1, 1, 1, 1, 0})},
      {"qtype", ints({2}, {2, 1})},
  };
}

// The order matters: it is compared with the order in which the graph declares its inputs.
const std::vector<std::string> kVeskInputs = {"input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"};

struct Case {
  std::string model;
  std::vector<std::string> inputs;  // declared by the graph, in order
  std::string output;               // the probed output
  ONNXTensorElementDataType type;
  std::vector<int64_t> shape;
  std::vector<double> values;
  std::vector<std::string> outputs;  // every output the graph declares
};

// Opens each case's model, runs it on `feeds()` and compares the probed
// output with the case.
template <class Fixture>
void check_cases(Fixture& f, const std::vector<Case>& cases, std::map<std::string, Feed> (*feeds)()) {
  for (const auto& c : cases) {
    // Adds the model and output to each failure message, since all cases share the same
    // assertions.
    SCOPED_TRACE(c.model + " " + c.output);
    auto session = f.open(c.model);
    EXPECT_EQ(f.input_names(session), c.inputs);
    EXPECT_EQ(f.output_names(session), c.outputs);
    // A fresh set for each case, because run takes the feeds by mutable reference.
    auto fed = feeds();
    auto outs = f.run(session, fed, c.inputs);
    // Throws std::out_of_range if the graph lacks the output, which ends the test.
    const Output& out = outs.at(c.output);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.shape, c.shape);
    // Exact comparison works because a float holds whole numbers up to 2^24 exactly, far above the
    // largest expected value of about 300000.
    EXPECT_EQ(out.values, c.values);
  }
}

// logits[r,k] = mask ? ids[r, pos[r,k]] + 1000*qtype[r] + 100000*r : -1
const std::vector<double> kVeskLogits = {2006, 2008, 2007, 101009, 101010, -1};

TEST_F(OnnxProbes, VeskProbesEchoTheirInputsByFormula) {
  const std::vector<std::string> both = {"logits", "act_logits"};
  // Row 0, slot 0 gives 6 + 1000*2 + 0 = 2006, and row 1, slot 0 gives 9 + 1000*1 + 100000 =
  // 101009. The wide graph fills its two extra columns with -2, distinct from the -1 of a masked
  // slot; the narrow one keeps the first two slots; the one-row graphs drop row 1. For act_logits,
  // row 0 sums to 4 and 5+6+7+8 = 26, row 1 to 2 and 9+10 = 19.
  const std::vector<Case> cases = {
      {"vesk_probe", kVeskInputs, "logits", kF32, {2, 3}, kVeskLogits, both},
      {"vesk_wide", kVeskInputs, "logits", kF32, {2, 5}, {2006, 2008, 2007, -2, -2, 101009, 101010, -1, -2, -2}, both},
      {"vesk_narrow", kVeskInputs, "logits", kF32, {2, 2}, {2006, 2008, 101009, 101010}, both},
      {"vesk_logits_3d", kVeskInputs, "logits", kF32, {2, 3, 1}, kVeskLogits, both},
      {"vesk_logits_int", kVeskInputs, "logits", kI64, {2, 3}, kVeskLogits, both},
      {"vesk_no_act", kVeskInputs, "logits", kF32, {2, 3}, kVeskLogits, {"logits"}},
      {"vesk_logits_one_row", kVeskInputs, "logits", kF32, {1, 3}, {2006, 2008, 2007}, both},
      {"vesk_act_one_row", kVeskInputs, "act_logits", kF32, {1, 2}, {4, 26}, both},
      // act_logits[r] = [sum of attention_mask, sum of input_ids]
      {"vesk_probe", kVeskInputs, "act_logits", kF32, {2, 2}, {4, 26, 2, 19}, both},
      {"vesk_wide", kVeskInputs, "act_logits", kF32, {2, 2}, {4, 26, 2, 19}, both},
      {"vesk_logits_int", kVeskInputs, "act_logits", kF32, {2, 2}, {4, 26, 2, 19}, both},
      // Without qtype the 1000*qtype term is gone.
      {"vesk_no_qtype", {"input_ids", "attention_mask", "marker_pos", "marker_mask"}, "logits", kF32, {2, 3},
       {6, 8, 7, 100009, 100010, -1}, both},
  };
  check_cases(*this, cases, vesk_feeds);
}

TEST_F(OnnxProbes, VeskNoQtypeRefusesAQtypeFeedAtRunTime) {
  // Opened outside the try block, so a graph that fails to load is not mistaken for the expected
  // refusal.
  auto session = open("vesk_no_qtype");
  auto feeds = vesk_feeds();
  try {
    run(session, feeds, kVeskInputs);
    // Reached only if the run succeeds. FAIL records the failure and returns from the test.
    FAIL() << "a graph without qtype accepted a qtype feed";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(e.GetOrtErrorCode(), ORT_OK);
    // The message has to name the rejected input, so an unrelated runtime error does not pass.
    EXPECT_NE(std::string(e.what()).find("qtype"), std::string::npos) << e.what();
  }
}

// Row 1 of width 3 with two options each; width 3 shows as 300000.
std::map<std::string, Feed> ruxa_feeds() {
  // Both rows are three tokens wide. attention_mask is sent only to the variants that declare it;
  // its sums, 3 and 2, differ from decide_pos, 2 and 1, so swapping one for the other shows in the
  // scores.
  return {
      {"input_ids", ints({2, 3}, {5, 6, 7, 9, 10, 11})},
      {"decide_pos", ints({2}, {2, 1})},
      {"opt_pos", ints({2, 2}, {0, 2, 1, 0})},
      {"attention_mask", ints({2, 3}, {1, 1, 1, 1, 1, 0})},
  };
}

const std::vector<std::string> kRuxaInputs = {"input_ids", "decide_pos", "opt_pos"};

TEST_F(OnnxProbes, RuxaProbesEchoTheirInputsByFormula) {
  // scores[r,k] = ids[r, opt_pos[r,k]] + 1000*decide_pos[r] + 100000*width
  const std::vector<double> scores = {302005, 302007, 301010, 301009};
  const std::vector<std::string> out = {"scores"};
  // Row 0, option 0 gives 5 + 1000*2 + 100000*3 = 302005; row 1 reads position 1 first, giving 10
  // + 1000 + 300000 = 301010. With the mask sum in place of decide_pos the first becomes 5 + 3000
  // + 300000 = 303005. The wide variant fills its third column with 0.
  const std::vector<Case> cases = {
      {"ruxa_probe", kRuxaInputs, "scores", kF32, {2, 2}, scores, out},
      {"ruxa_extra_input", {"input_ids", "decide_pos", "opt_pos", "attention_mask"}, "scores", kF32, {2, 2}, scores, out},
      // decide_pos replaced by the row's attention_mask sum (3 and 2).
      {"ruxa_wrong_inputs", {"input_ids", "attention_mask", "opt_pos"}, "scores", kF32, {2, 2},
       {303005, 303007, 302010, 302009}, out},
      {"ruxa_renamed_output", kRuxaInputs, "logits", kF32, {2, 2}, scores, {"logits"}},
      {"ruxa_wide", kRuxaInputs, "scores", kF32, {2, 3}, {302005, 302007, 0, 301010, 301009, 0}, out},
      {"ruxa_scores_3d", kRuxaInputs, "scores", kF32, {2, 2, 1}, scores, out},
      {"ruxa_scores_int", kRuxaInputs, "scores", kI64, {2, 2}, scores, out},
  };
  check_cases(*this, cases, ruxa_feeds);
}

TEST_F(OnnxProbes, RuxaProbeSeesTheBatchWidth) {
  auto session = open("ruxa_probe");
  // Seven tokens instead of three: position 6 holds id 7, decide_pos adds nothing, and the width
  // adds 700000. A graph with a fixed width of 3 would give 300007.
  std::map<std::string, Feed> feeds = {
      {"input_ids", ints({1, 7}, {1, 2, 3, 4, 5, 6, 7})},
      {"decide_pos", ints({1}, {0})},
      {"opt_pos", ints({1, 1}, {6})},
  };
  auto outs = run(session, feeds, kRuxaInputs);
  EXPECT_EQ(outs.at("scores").values, (std::vector<double>{700007}));
}

// These graphs have no formula to compare with, so apart from the masked slot only names, types,
// shapes and finiteness are checked.
TEST_F(OnnxProbes, BenchModelsKeepTheirContracts) {
  {
    auto session = open("vesk_bench");
    EXPECT_EQ(input_names(session), kVeskInputs);
    auto feeds = vesk_feeds();
    auto outs = run(session, feeds, kVeskInputs);
    const Output& logits = outs.at("logits");
    EXPECT_EQ(logits.type, kF32);
    EXPECT_EQ(logits.shape, (std::vector<int64_t>{2, 3}));
    // Flat index 5 is row 1, slot 2 (1*3 + 2), the one slot that marker_mask turns off.
    EXPECT_EQ(logits.values.at(5), -1e4) << "the masked slot";
    for (double v : logits.values) EXPECT_TRUE(std::isfinite(v));
    const Output& act = outs.at("act_logits");
    EXPECT_EQ(act.shape, (std::vector<int64_t>{2, 2}));
    for (double v : act.values) EXPECT_TRUE(std::isfinite(v));
  }
  {
    auto session = open("ruxa_bench");
    EXPECT_EQ(input_names(session), kRuxaInputs);
    auto feeds = ruxa_feeds();
    auto outs = run(session, feeds, kRuxaInputs);
    const Output& scores = outs.at("scores");
    EXPECT_EQ(scores.type, kF32);
    EXPECT_EQ(scores.shape, (std::vector<int64_t>{2, 2}));
    for (double v : scores.values) EXPECT_TRUE(std::isfinite(v));
  }
}

// The encoder graphs at a small size: every family contract runs with
// finite outputs of the contract's shape, and padding under attention_mask
// changes nothing of a row's result (row 1 of vesk_feeds alone, unpadded).
TEST_F(OnnxProbes, EncoderGraphsKeepTheirContractsAndIgnorePadding) {
  TempDir encoders;
  const std::vector<std::string> argv = {TOVRA_PYTHON, TOVRA_MAKE_PROBES, "--encoders", "1", "16", "2",
                                         encoders.path().string()};
  auto made = run_command(argv);
  ASSERT_EQ(made.exit_code, 0) << command_text(argv) << "\n" << made.output;
  // Builds the same data under the given input names, for graphs that take the same tensors but
  // call them differently.
  const auto pointer = [](const char* pos, const char* positions) {
    return std::map<std::string, Feed>{{"input_ids", ints({2, 3}, {5, 6, 7, 9, 10, 11})},
                                       {pos, ints({2}, {2, 1})},
                                       {positions, ints({2, 2}, {0, 2, 1, 0})}};
  };
  const auto slot = [](const char* pos) {
    return std::map<std::string, Feed>{{"input_ids", ints({2, 3}, {5, 6, 7, 9, 10, 11})}, {pos, ints({2}, {2, 1})}};
  };
  // The same ids and mask as vesk_feeds, so the unpadded row built further down matches row 1 here
  // as well.
  std::map<std::string, Feed> nli = {{"input_ids", ints({2, 4}, {5, 6, 7, 8, 9, 10, 0, 0})},
                                     {"attention_mask", ints({2, 4}, {1, 1, 1, 1, 1, 1, 0, 0})}};
  struct EncoderCase {
    std::string model;
    std::vector<std::string> inputs;
    std::map<std::string, Feed> feeds;
    std::map<std::string, std::vector<int64_t>> shapes;  // every output
  };
  const std::vector<EncoderCase> cases = {
      {"vesk_encoder", kVeskInputs, vesk_feeds(), {{"logits", {2, 3}}, {"act_logits", {2, 2}}}},
      {"markers_encoder", kVeskInputs, vesk_feeds(), {{"logits", {2, 3}}}},
      {"nli_encoder", {"input_ids", "attention_mask"}, nli, {{"scores", {2, 3}}}},
      {"ruxa_encoder", kRuxaInputs, pointer("decide_pos", "opt_pos"), {{"scores", {2, 2}}}},
      {"decision_encoder", {"input_ids", "query_pos", "cand_pos"}, pointer("query_pos", "cand_pos"),
       {{"logits", {2, 2}}}},
      {"decider_encoder", {"input_ids", "slot_pos"}, slot("slot_pos"), {{"label_logits", {2, 8}}}},
      {"guard_encoder", {"input_ids", "last_pos"}, slot("last_pos"), {{"cand_logits", {2, 5}}}},
  };
  // A copy, because run needs mutable feeds and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.model);
    auto session = open_file(encoders / (c.model + ".onnx"));
    EXPECT_EQ(input_names(session), c.inputs);
    auto outs = run(session, c.feeds, c.inputs);
    // Together with the lookup by name below, equal counts mean the graph has exactly the listed
    // outputs.
    ASSERT_EQ(outs.size(), c.shapes.size());
    for (const auto& [name, shape] : c.shapes) {
      SCOPED_TRACE(name);
      const Output& out = outs.at(name);
      EXPECT_EQ(out.type, kF32);
      EXPECT_EQ(out.shape, shape);
      for (double v : out.values) EXPECT_TRUE(std::isfinite(v));
    }
    // Graphs without the mask have no padding to ignore, so they skip the second run.
    if (std::find(c.inputs.begin(), c.inputs.end(), "attention_mask") == c.inputs.end()) continue;
    // Row 1 alone, without its two padding columns.
    std::map<std::string, Feed> alone = {{"input_ids", ints({1, 2}, {9, 10})},
                                         {"attention_mask", ints({1, 2}, {1, 1})},
                                         {"marker_pos", ints({1, 2}, {0, 1})},
                                         {"marker_mask", bools({1, 2}, {1, 1})},
                                         {"qtype", ints({1}, {1})}};
    // One map serves all the masked graphs, since run sends only the inputs each one declares.
    auto one = run(session, alone, c.inputs);
    for (const auto& [name, shape] : c.shapes) {
      SCOPED_TRACE(name);
      const auto& padded = outs.at(name).values;
      const auto& single = one.at(name).values;
      // Values are stored row by row, so row 1 of the padded result starts at this index.
      const std::size_t cols = static_cast<std::size_t>(shape[1]);
      // The marker graphs' third slot of row 1 is masked; the single row has two.
      const std::size_t used = name == "logits" ? 2 : cols;
      // For logits, padded[3] and padded[4] are compared with single[0] and single[1]; padded[5]
      // is the masked slot and has no counterpart. Other outputs are compared across all their
      // columns.
      ASSERT_EQ(single.size(), used);
      // A small tolerance, because a batch of another width may round its floating-point sums
      // differently.
      for (std::size_t k = 0; k < used; ++k) EXPECT_NEAR(padded[cols + k], single[k], 1e-3) << "column " << k;
    }
  }
}

TEST_F(OnnxProbes, ScriptWritesSmallIdenticalFilesEveryTime) {
  TempDir again;
  const std::vector<std::string> argv = {TOVRA_PYTHON, TOVRA_MAKE_PROBES, again.path().string()};
  auto made = run_command(argv);
  ASSERT_EQ(made.exit_code, 0) << command_text(argv) << "\n" << made.output;
  // A successful run must print nothing.
  EXPECT_EQ(made.output, "");
  for (const auto& name : kModels) {
    SCOPED_TRACE(name);
    const std::string first = read_file(model_path(name));
    // Checked first, because two empty files would also compare equal.
    ASSERT_FALSE(first.empty());
    // EXPECT_TRUE on the comparison keeps the binary contents out of the failure message, where
    // EXPECT_EQ would print them.
    EXPECT_TRUE(first == read_file(again / (name + ".onnx"))) << "output differs between runs";
    // The two bench graphs are exempt from the limit of 50 KiB, 51200 bytes.
    if (name.find("bench") == std::string::npos) {
      EXPECT_LT(first.size(), 50u * 1024);
    }
  }
}

TEST_F(OnnxProbes, ScriptFailsLoudlyWhenItCannotWrite) {
  TempDir scratch;
  // An ordinary file stands where the output path needs a directory, so creating anything beneath
  // it fails whatever the user's permissions are.
  const fs::path blocker = scratch / "file";
  std::ofstream(blocker) << "x";
  const std::vector<std::string> argv = {TOVRA_PYTHON, TOVRA_MAKE_PROBES, (blocker / "out").string()};
  auto made = run_command(argv);
  EXPECT_NE(made.exit_code, 0);
  // The output must name the script, so a failure can be traced to it.
  EXPECT_NE(made.output.find("make_probes.py"), std::string::npos) << made.output;
}

}  // namespace
