// An in-house decision model made ready for inference: its files locked, its
// calibration read and its runner loaded.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "decision/local/catalog.h"
#include "decision/response.h"
#include "mevaro_decision/calibration.h"
#include "mevaro_decision/question.h"
#include "mevaro_runner/engine.h"
#include "model_storage/locks.h"
#include "support/error.h"
#include "support/json.h"

namespace tovra::decision::local {

// Owned by the thread that loaded it; not thread-safe. Destroying it closes
// the model's files, which releases their shared locks.
class LoadedModel {
 public:
  // Blocking. Opens every file of `manifest` in `directory`, in catalog
  // order, under a shared lock (open_file), reads and parses
  // "{id}.calibration.json" and loads the runner of the model's family on
  // the CPU with 4 threads. Throws tovra::Error: the lock's "Could not open
  // the local model file." or "Model storage is being moved. Retry after the
  // move finishes." (files opened so far closed again); the OS error of
  // reading the calibration; "Invalid local decision calibration." (the
  // parser's error as cause); "Could not load the local decision model."
  // (the runner's error as cause). `manifest` must outlive the model.
  static LoadedModel load(const Manifest& manifest, const std::filesystem::path& directory);

  // Joins `file` to `directory` and opens it with model_storage::use_file.
  static model_storage::Lock open_file(const std::filesystem::path& directory, const std::string& file);

  // Blocking. Scores each question on its own engine run, in map order (a
  // question equal to one of the engine's built-in questions but for the
  // order of its choice options is asked and answered as that built-in
  // question), and returns the response: model "{id}@{revision}", one
  // answer per question, usage with the input tokens of every run and 0
  // output tokens. Throws
  // tovra::Error at the first failing question (nothing partial returned):
  // the runner's own message; "The state exceeds this decision model's
  // context. Supply a shorter state."; "The local model returned an invalid
  // answer count."; "The local model returned invalid option scores."; or
  // the answer reader's message.
  DecisionResponse infer(json::Value state, mevaro_decision::question::QuestionMap questions) const;

  const Manifest& manifest() const noexcept { return *manifest_; }

  // For tests: a model over an engine built elsewhere, holding no locks.
  LoadedModel(const Manifest& manifest, std::unique_ptr<mevaro_runner::engine::Engine> engine,
              mevaro_decision::calibration::Calibration calibration, std::vector<model_storage::Lock> locks = {});

 private:
  const Manifest* manifest_;
  std::unique_ptr<mevaro_runner::engine::Engine> engine_;
  mevaro_decision::calibration::Calibration calibration_;
  std::vector<model_storage::Lock> locks_;
};

// "{id}@{revision}", the model name of every local response.
std::string model_label(const Manifest& manifest);

// The runner's failure as this program's error: its display text, with the
// ONNX Runtime message beneath it as the cause when it came from there.
Error runner_error(const mevaro_runner::Error& error);

// The request's questions as the in-house decision library parses them, in
// id order. Throws tovra::Error with the library's message.
mevaro_decision::question::QuestionMap in_house_questions(const DecisionRequest& request);

}  // namespace tovra::decision::local
