// Loading one decision model and the interface every model-family runner
// implements. The caller hands load() the model's four files; the layout id
// in the decision config picks the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/question.h"
#include "mevaro_runner/error.h"

namespace mevaro_runner::engine {

using Json = nlohmann::ordered_json;
using mevaro_decision::question::Question;
using mevaro_decision::question::QuestionMap;

// The four files of one model.
struct ModelFiles {
  std::filesystem::path model;      // "{}.onnx"
  std::filesystem::path tokenizer;  // "{}.tokenizer.json"
  std::filesystem::path config;     // "{}.json"
  // "{}.calibration.json"; without it runners use the default calibration.
  std::optional<std::filesystem::path> calibration;
};

// Where a model runs. Only Cpu can run; the others are refused at load.
enum class Device { Cpu, Cuda, Metal };

// The raw option scores of one question.
struct QuestionScores {
  std::vector<float> logits;                // one per option, in option order
  std::optional<std::vector<float>> second;  // a second vector some families fill
  bool operator==(const QuestionScores&) const = default;
};

// The result of one run.
struct RunOutput {
  std::vector<QuestionScores> scores;  // one per question, in question order
  std::uint64_t tokens = 0;            // ids fed to the model, padding not counted
  std::uint64_t state_tokens = 0;      // the state's token count, as the family defines it
  bool truncated = false;              // the state was cut in at least one row
};

// A loaded model. Immutable: any number of threads may call run() at once;
// each runner serialises its own ONNX Runtime session. Destroying it
// releases the model.
class Engine {
 public:
  virtual ~Engine() = default;

  // Scores every question against the state. All or nothing: a failing
  // question fails the run and no partial output is returned.
  virtual Result<RunOutput> run(const Json& state, const QuestionMap& questions) const noexcept = 0;

  // Parses `questions` (an object of id -> definition) and runs them as
  // run() does; a parse failure is a Decision error and nothing runs.
  virtual Result<RunOutput> run_json(const Json& state, const Json& questions) const noexcept;

  // The model's preset questions; nullptr for families without them. The
  // map lives as long as the engine.
  virtual const QuestionMap* builtin_questions() const noexcept { return nullptr; }
};

// Reads the decision config at `path` and returns its "layout" string.
// Model errors: "{path}: {cause}" when the file cannot be read or is not
// JSON, "decision layer has no layout" when the document is not an object
// whose "layout" is a string.
Result<std::string> layout_of(const std::filesystem::path& path) noexcept;

// Loads the model: picks the runner by the config's layout id (exact,
// case-sensitive) and lets it load the files. `threads` is the intra-op
// thread count of the session (ONNX Runtime's default when absent). The
// caller owns the returned engine. An unknown id fails with "this version of
// mevaro cannot run layout {} (supported: ...); upgrade mevaro".
Result<std::unique_ptr<Engine>> load(const ModelFiles& files, Device device,
                                     std::optional<std::size_t> threads) noexcept;

// "No row cap" for batches().
inline constexpr std::uint64_t kNoRowCap = std::numeric_limits<std::uint64_t>::max();

// Cuts rows, in the given order, into contiguous batches [start, end): a
// batch holds at most max_rows rows and, unless it is a single row, at most
// max_tokens cells of its padded rectangle (longest row x rows). Running
// out of memory ends the process.
std::vector<std::pair<std::size_t, std::size_t>> batches(const std::vector<std::uint64_t>& lengths,
                                                         std::uint64_t max_tokens,
                                                         std::uint64_t max_rows) noexcept;

}  // namespace mevaro_runner::engine
