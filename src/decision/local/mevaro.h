// The decision backend for models installed on this machine: in-house models
// run by the decision runner, Dorvik models scored through the llama.cpp
// shim, each request on a thread of its own.
#pragma once

#include <filesystem>
#include <variant>

#include "decision/local/catalog.h"
#include "decision/local/loaded_model.h"
#include "decision/local/model_store.h"
#include "decision/model.h"
#include "rt/channel.h"

namespace tovra::decision::local {

// What a local worker thread sends back: the response or its failure.
using WorkerResult = std::variant<DecisionResponse, Error>;

// Holds only its model store; any number of evaluations may run at once,
// each with its own worker thread and its own copy of the model.
class Mevaro final : public DecisionModel {
 public:
  explicit Mevaro(ModelStore store) : store_(std::move(store)) {}

  // Validates the request, looks its model up in the catalog, parses the
  // questions for the in-house library (before any disk access), checks
  // that the model is installed, then loads and runs it on a new thread
  // "mevaro-decision" and waits for its one result, which must fit the
  // request. Throws tovra::Error: the request's, catalog's, question
  // parser's or store's error; the OS error when the thread cannot start;
  // the worker's error unchanged (LoadedModel); "The local decision worker
  // stopped unexpectedly." when it ends without a result; the error of
  // validate_for. A Dorvik model is checked installed, its request compiled
  // (dorvik::compile) and scored on a thread "dorvik-decision"
  // (dorvik::worker_main), whose end without a result is "The Dorvik
  // decision worker stopped unexpectedly.". Throws rt::Cancelled when the
  // calling scope is stopped:
  // the worker is not told, runs to its end and its result is dropped
  // together with the model and its locks.
  DecisionResponse run(const DecisionRequest& request) const;

  DecisionResponse evaluate(const DecisionRequest& request) override { return run(request); }

  const ModelStore& store() const noexcept { return store_; }

 private:
  ModelStore store_;
};

// What the "mevaro-decision" thread owns.
struct WorkerInput {
  const Manifest* manifest;
  std::filesystem::path directory;
  json::Value state;
  mevaro_decision::question::QuestionMap questions;
  rt::OneshotSender<WorkerResult> reply;
};

// Loads the model, scores the questions and drops the model again, in that
// order, whatever the outcome. Blocking; throws tovra::Error.
DecisionResponse run_once(const Manifest& manifest, const std::filesystem::path& directory, json::Value state,
                          mevaro_decision::question::QuestionMap questions);

// The body of the worker thread: run_once, then the result on the reply
// channel (dropped when nobody waits). Anything other than a tovra::Error
// escaping run_once ends the thread without a result.
void worker_main(WorkerInput input) noexcept;

}  // namespace tovra::decision::local
