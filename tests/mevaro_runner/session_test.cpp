// ONNX Runtime sessions and the shared Net: session settings, device
// refusals, graph names, and how Net::run feeds inputs and reads outputs,
// checked against the probe graphs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_runner/net.h"
#include "mevaro_runner/ort.h"
#include "mevaro_runner/ruxa.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using engine::Device;
using test::probe;

// The value of a session config entry, or nullopt when it is not set.
std::optional<std::string> config_entry(const onnx::SessionOptions& options, const char* key) {
  const OrtApi* ort = *onnx::api();
  int has = 0;
  OrtStatus* s = ort->HasSessionConfigEntry(options.get(), key, &has);
  EXPECT_EQ(s, nullptr);
  if (s != nullptr) ort->ReleaseStatus(s);
  if (has == 0) return std::nullopt;
  // The entry is read in two calls: with a null buffer ONNX Runtime only reports the size, then
  // the second call fills a buffer of that size. The size includes the terminating null, which the
  // resize drops: "1048576" has 7 characters, so size is 8 and value ends at length 7. The test
  // for 0 keeps size - 1 from wrapping.
  size_t size = 0;
  s = ort->GetSessionConfigEntry(options.get(), key, nullptr, &size);
  EXPECT_EQ(s, nullptr);
  std::string value(size, '\0');
  s = ort->GetSessionConfigEntry(options.get(), key, value.data(), &size);
  EXPECT_EQ(s, nullptr);
  value.resize(size > 0 ? size - 1 : 0);
  return value;
}

constexpr const char* kFusion = "optimization.disable_specified_optimizers";
constexpr const char* kFolding = "optimization.constant_folding_max_output_size_in_bytes";

// The plain options are the baseline: neither entry is set there, so what the other two hold was
// added by ruxa::session_options. Its last argument is false for fp32 and true for bf16, and only
// bf16 gets the cap of 1048576 bytes (1 MiB).
TEST(SessionOptions, RuxaAlwaysDisablesGemmTransposeFusionAndBf16AddsTheFoldingCap) {
  auto plain = onnx::session_options(Device::Cpu, 4);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(config_entry(*plain, kFusion), std::nullopt);
  EXPECT_EQ(config_entry(*plain, kFolding), std::nullopt);

  auto fp32 = ruxa::session_options(Device::Cpu, 4, false);
  ASSERT_TRUE(fp32.ok()) << fp32.error().to_string();
  EXPECT_EQ(config_entry(*fp32, kFusion), "GemmTransposeFusion");
  EXPECT_EQ(config_entry(*fp32, kFolding), std::nullopt);

  auto bf16 = ruxa::session_options(Device::Cpu, std::nullopt, true);
  ASSERT_TRUE(bf16.ok()) << bf16.error().to_string();
  EXPECT_EQ(config_entry(*bf16, kFusion), "GemmTransposeFusion");
  EXPECT_EQ(config_entry(*bf16, kFolding), "1048576");
}

TEST(SessionOptions, RefusesDevicesOtherThanTheCpu) {
  struct Case {
    const char* what;
    Result<onnx::SessionOptions> got;
    std::string message;
  };
  Case cases[] = {
      {"onnx metal", onnx::session_options(Device::Metal, 4),
       "model files: the Metal device runs on MLX, not ONNX Runtime"},
      {"ruxa metal", ruxa::session_options(Device::Metal, 4, true),
       "model files: the Metal device runs on MLX, not ONNX Runtime"},
      {"onnx cuda", onnx::session_options(Device::Cuda, 4), "model files: this build of mevaro has no CUDA support"},
      {"ruxa cuda", ruxa::session_options(Device::Cuda, 4, false),
       "model files: this build of mevaro has no CUDA support"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got.error().kind(), Error::Kind::Model) << c.what;
    EXPECT_EQ(c.got.error().to_string(), c.message) << c.what;
  }
}

// The texts show where each refusal comes from. The session options answer Metal with "runs on
// MLX, not ONNX Runtime", so the different message here means net::load refused first, while the
// CUDA message is the one the session options give.
TEST(NetLoad, RefusesMetalBeforeTheSessionAndCudaWithTheSessionsMessage) {
  engine::ModelFiles files;
  files.model = probe("vesk_probe");
  auto metal = net::load(files, Device::Metal, 4);
  ASSERT_FALSE(metal.ok());
  EXPECT_EQ(metal.error().to_string(), "model files: this build of mevaro has no MLX support");
  auto cuda = net::load(files, Device::Cuda, 4);
  ASSERT_FALSE(cuda.ok());
  EXPECT_EQ(cuda.error().to_string(), "model files: this build of mevaro has no CUDA support");
}

TEST(OpenSession, AMissingGraphIsAnOnnxRuntimeError) {
  auto s = onnx::session("/nonexistent/model.onnx", Device::Cpu, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), Error::Kind::Ort);
  // rfind from position 0 can match only at the start, so this is a starts-with check. The rest is
  // ONNX Runtime's own text and need only be non-empty.
  EXPECT_EQ(s.error().to_string().rfind("onnx runtime: ", 0), 0u) << s.error().to_string();
  EXPECT_NE(s.error().message(), "");
}

TEST(GraphNames, ListsInputsAndOutputsInGraphOrderAndComparesBytes) {
  auto s = onnx::session(probe("vesk_probe"), Device::Cpu, 1);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  auto inputs = onnx::input_names(*s);
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ(*inputs, (std::vector<std::string>{"input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"}));
  EXPECT_EQ(s->output_names(), (std::vector<std::string>{"logits", "act_logits"}));
  EXPECT_TRUE(onnx::has_name("qtype", *inputs));
  EXPECT_FALSE(onnx::has_name("Qtype", *inputs));
  EXPECT_FALSE(onnx::has_name("qtype ", *inputs));
  EXPECT_FALSE(onnx::has_name("", *inputs));
}

// Two rows of width 3: [11, 12, 13] and [21, 22, pad 0]; two marker slots.
net::Inputs two_rows(bool with_qtype = true) {
  net::Inputs in;
  in.rows = 2;
  in.width = 3;
  in.input_ids = {11, 12, 13, 21, 22, 0};
  in.attention_mask = {1, 1, 1, 1, 1, 0};
  // Slots per row, then positions and mask row by row. Row 0 points at ids 12 and 13, row 1 at 21;
  // the last slot is masked off, so its position 0 is filler and the probe answers -1.
  in.markers = net::Inputs::Markers{2, {1, 2, 0, 0}, {1, 1, 1, 0}};
  if (with_qtype) in.qtype = std::vector<std::int64_t>{2, 1};
  return in;
}

Result<net::Net> open_net(const std::string& graph) {
  engine::ModelFiles files;
  files.model = probe(graph);
  return net::load(files, Device::Cpu, 1);
}

TEST(NetRun, FeedsEveryInputAndReturnsTheNamedOutputsInNameOrder) {
  auto n = open_net("vesk_probe");
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  // The names are in the reverse of the graph's order, so outputs returned in graph order would
  // fail below.
  auto out = n->run(two_rows(), {"act_logits", "logits"});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 2u);
  const auto& act = (*out)[0];
  const auto& logits = (*out)[1];
  EXPECT_EQ(act.shape_text(), "[2, 2]");
  // Mask sum and id sum for each row: 3 and 11 + 12 + 13 = 36, then 2 and 21 + 22 + 0 = 43.
  EXPECT_EQ(act.values, (std::vector<float>{3, 36, 2, 43}));
  // input_ids at the marker + 1000 * qtype + 100000 * row; -1 where masked off.
  EXPECT_EQ(logits.shape_text(), "[2, 2]");
  // Row 0 has qtype 2, so 12 + 2000 and 13 + 2000; row 1 has qtype 1, so 21 + 1000 + 100000 =
  // 101021.
  EXPECT_EQ(logits.values, (std::vector<float>{2012, 2013, 101021, -1}));
}

TEST(NetRun, OutputProblemsAreErrorsAndLeaveTheNetUsable) {
  struct Case {
    const char* graph;
    std::vector<std::string> names;
    Error::Kind kind;
    std::string message;
  };
  // One good name does not save a run whose other name is missing. Shape [2, 2, 1] holds as many
  // values as [2, 2], so a check on the count of values alone would let it through.
  const Case cases[] = {
      {"vesk_probe", {"logits", "missing"}, Error::Kind::Model, "model files: the graph has no output missing"},
      {"vesk_logits_3d", {"logits"}, Error::Kind::Model,
       "model files: logits: shape [2, 2, 1] has 3 dimensions, expected 2"},
      {"vesk_logits_int", {"logits"}, Error::Kind::Ort,
       "onnx runtime: output logits has element type 7, expected float"},
  };
  for (const auto& c : cases) {
    auto n = open_net(c.graph);
    ASSERT_TRUE(n.ok()) << c.graph << ": " << n.error().to_string();
    auto out = n->run(two_rows(), c.names);
    ASSERT_FALSE(out.ok()) << c.graph;
    EXPECT_EQ(out.error().kind(), c.kind) << c.graph;
    EXPECT_EQ(out.error().to_string(), c.message) << c.graph;
    // The retry uses the same Net and asks for act_logits, the output that none of these cases
    // breaks.
    auto again = n->run(two_rows(), {"act_logits"});
    EXPECT_TRUE(again.ok()) << c.graph << ": " << again.error().to_string();
  }
}

TEST(NetRun, InputsTheGraphDoesNotTakeAreOnnxRuntimeErrors) {
  auto n = open_net("vesk_no_qtype");
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  auto out = n->run(two_rows(true), {"logits"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Ort);
  auto without = n->run(two_rows(false), {"logits"});
  ASSERT_TRUE(without.ok()) << without.error().to_string();
  // These logits have no qtype term: 12 instead of 2012, and 21 + 100000 = 100021.
  EXPECT_EQ(without->front().values, (std::vector<float>{12, 13, 100021, -1}));
}

TEST(NetRun, BuffersThatDoNotMatchTheShapeNeverReachTheSession) {
  auto n = open_net("vesk_probe");
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  // Each copy breaks one buffer: one qtype for two rows, and five ids where 2 x 3 are needed.
  auto short_qtype = two_rows();
  short_qtype.qtype = std::vector<std::int64_t>{2};
  auto short_ids = two_rows();
  short_ids.input_ids.pop_back();
  // The list holds pointers because the elements of a braced list are const and could not be moved
  // from.
  for (auto* in : {&short_qtype, &short_ids}) {
    auto out = n->run(std::move(*in), {"logits"});
    ASSERT_FALSE(out.ok());
    // The kind is the proof: inputs refused by the session itself come back as Ort, as in the test
    // above.
    EXPECT_EQ(out.error().kind(), Error::Kind::Model) << out.error().to_string();
  }
}

}  // namespace
}  // namespace mevaro_runner
