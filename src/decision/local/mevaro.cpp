/*
 * Runs a decision request on a locally installed model and waits for the outcome. Mevaro::run()
 * picks the path by the catalog entry's engine, and both paths work alike: prepare the questions,
 * hand the input to a detached thread, block on a oneshot channel, then check the response against
 * the request. The worker owns its input, because it may outlive a caller that stops waiting.
 */
#include "decision/local/mevaro.h"

#include <memory>

#include "decision/local/dorvik/prompt.h"
#include "decision/local/dorvik/scoring.h"
#include "rt/task.h"

namespace tovra::decision::local {

namespace {

// What the "dorvik-decision" thread owns.
struct DorvikInput {
  const Manifest* manifest;
  std::filesystem::path directory;
  std::vector<dorvik::CompiledQuestion> questions;
  rt::OneshotSender<dorvik::WorkerResult> reply;
};

// A Dorvik model: compiled here, scored on a thread of its own.
DecisionResponse run_dorvik(const ModelStore& store, const Manifest& entry, const DecisionRequest& request) {
  std::filesystem::path directory = installed_directory(store, entry.id);
  std::vector<dorvik::CompiledQuestion> questions = dorvik::compile(request);

  auto [reply, result] = rt::oneshot<dorvik::WorkerResult>();
  auto input = std::make_shared<DorvikInput>(DorvikInput{&entry, std::move(directory), std::move(questions), std::move(reply)});
  rt::start_detached("dorvik-decision", [input] {
    // The parts are moved into the worker's own parameters, so the sender dies with that call even
    // when no result was sent.
    dorvik::worker_main(std::move(input->directory), std::move(input->questions), input->manifest,
                        std::move(input->reply));
  });
  // Drops this side's share, so that nothing here keeps the input alive while recv() waits.
  input.reset();

  // Empty when the sender went away without sending.
  std::optional<dorvik::WorkerResult> outcome = result.recv();
  if (!outcome) throw Error("The Dorvik decision worker stopped unexpectedly.");
  if (const Error* e = std::get_if<Error>(&*outcome)) throw *e;
  DecisionResponse response = std::get<DecisionResponse>(std::move(*outcome));
  response.validate_for(request);
  return response;
}

}  // namespace

DecisionResponse run_once(const Manifest& manifest, const std::filesystem::path& directory, json::Value state,
                          mevaro_decision::question::QuestionMap questions) {
  // The model is a local, so its engine and file locks are gone before worker_main() sends the
  // result; a caller holding the response no longer competes with them.
  const LoadedModel model = LoadedModel::load(manifest, directory);
  return model.infer(std::move(state), std::move(questions));
}

void worker_main(WorkerInput input) noexcept {
  std::optional<WorkerResult> result;
  try {
    result.emplace(run_once(*input.manifest, input.directory, std::move(input.state), std::move(input.questions)));
  } catch (const Error& e) {
    result.emplace(e);
  } catch (...) {
    // The reply sender goes with `input`: the waiter learns the worker died.
    return;
  }
  input.reply.send(std::move(*result));
}

DecisionResponse Mevaro::run(const DecisionRequest& request) const {
  request.validate();
  // The worker keeps a pointer to this entry, so it must outlive a detached thread.
  const Manifest& entry = manifest(request.model);
  if (entry.engine == Engine::Dorvik) return run_dorvik(store_, entry, request);

  mevaro_decision::question::QuestionMap questions = in_house_questions(request);
  std::filesystem::path directory = installed_directory(store_, entry.id);

  auto [reply, result] = rt::oneshot<WorkerResult>();
  // The state is copied, since the request belongs to the caller and is needed again for
  // validate_for().
  auto input = std::make_shared<WorkerInput>(
      WorkerInput{&entry, std::move(directory), request.state, std::move(questions), std::move(reply)});
  rt::start_detached("mevaro-decision", [input] { worker_main(std::move(*input)); });
  input.reset();

  std::optional<WorkerResult> outcome = result.recv();
  if (!outcome) throw Error("The local decision worker stopped unexpectedly.");
  // The worker's failure is rethrown on the calling thread.
  if (const Error* e = std::get_if<Error>(&*outcome)) throw *e;
  DecisionResponse response = std::get<DecisionResponse>(std::move(*outcome));
  response.validate_for(request);
  return response;
}

}  // namespace tovra::decision::local
