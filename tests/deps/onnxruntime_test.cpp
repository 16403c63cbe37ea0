// ONNX Runtime: a model made by the fixture script loads and runs on the CPU
// through the C++ API and gives the numbers its weights say.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include "common/run_command.h"
#include "common/temp_dir.h"

namespace {

using tovra::test::command_text;
using tovra::test::run_command;
using tovra::test::TempDir;

TEST(OnnxRuntime, RunsTinyAffineModelOnCpu) {
  TempDir dir;
  const std::string model = (dir / "affine.onnx").string();
  const std::vector<std::string> argv = {TOVRA_PYTHON, TOVRA_MAKE_TINY_ONNX, "--out", model, "--model", "affine"};
  auto made = run_command(argv);
  // Stop here if the script failed, since there would be no model file to load; its output goes
  // into the failure message.
  ASSERT_EQ(made.exit_code, 0) << command_text(argv) << "\n" << made.output;

  // The session works inside this environment, so the environment is declared first and destroyed
  // last.
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tovra-test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, model.c_str(), options);

  ASSERT_EQ(session.GetInputCount(), 1u);
  ASSERT_EQ(session.GetOutputCount(), 1u);
  Ort::AllocatorWithDefaultOptions allocator;
  // The name comes back in a smart pointer to allocator memory. Copying it into a string within
  // the same expression keeps the comparison off freed memory.
  EXPECT_EQ(std::string(session.GetInputNameAllocated(0, allocator).get()), "x");
  EXPECT_EQ(std::string(session.GetOutputNameAllocated(0, allocator).get()), "y");

  // y = x W + b, W = [[1,2],[3,4],[5,6]], b = [0.5,-1].
  std::array<float, 9> x = {1, 0, 0, 1, 1, 1, -2, 0.5f, 0.25f};
  std::array<int64_t, 2> shape = {3, 3};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps x's buffer without copying it, so x has to stay alive and unchanged until Run
  // returns.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);

  ASSERT_EQ(outputs.size(), 1u);
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{3, 2}));
  const float* y = outputs[0].GetTensorData<float>();
  // Row 3 by hand: -2*1 + 0.5*3 + 0.25*5 + 0.5 = 1.25 and -2*2 + 0.5*4 + 0.25*6 - 1 = -1.5. Row 1
  // is a unit vector, so it gives the first row of W plus b.
  const std::array<float, 6> expected = {1.5f, 1.0f, 9.5f, 11.0f, 1.25f, -1.5f};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(y[i], expected[i]) << "element " << i;
}

TEST(OnnxRuntime, RefusesAMissingModelWithAnError) {
  // At the fatal level the expected load error stays out of the test log.
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "tovra-test");
  Ort::SessionOptions options;
  try {
    Ort::Session session(env, "/nonexistent/model.onnx", options);
    // Reached only if the constructor did not throw.
    FAIL() << "a missing model loaded";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(e.GetOrtErrorCode(), ORT_OK);
  }
}

}  // namespace
