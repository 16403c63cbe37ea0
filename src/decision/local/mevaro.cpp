#include "decision/local/mevaro.h"

#include <memory>

#include "rt/task.h"

namespace tovra::decision::local {

namespace {

// Dorvik models are scored by their own engine, which this build does not
// carry yet; the request is refused once the model is known to be installed.
DecisionResponse run_dorvik(const ModelStore& store, const Manifest& entry) {
  (void)installed_directory(store, entry.id);
  throw Error("The Dorvik decision engine is not available in this build.");
}

}  // namespace

DecisionResponse run_once(const Manifest& manifest, const std::filesystem::path& directory, json::Value state,
                          mevaro_decision::question::QuestionMap questions) {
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
  const Manifest& entry = manifest(request.model);
  if (entry.engine == Engine::Dorvik) return run_dorvik(store_, entry);

  mevaro_decision::question::QuestionMap questions = in_house_questions(request);
  std::filesystem::path directory = installed_directory(store_, entry.id);

  auto [reply, result] = rt::oneshot<WorkerResult>();
  auto input = std::make_shared<WorkerInput>(
      WorkerInput{&entry, std::move(directory), request.state, std::move(questions), std::move(reply)});
  rt::start_detached("mevaro-decision", [input] { worker_main(std::move(*input)); });
  input.reset();

  std::optional<WorkerResult> outcome = result.recv();
  if (!outcome) throw Error("The local decision worker stopped unexpectedly.");
  if (const Error* e = std::get_if<Error>(&*outcome)) throw *e;
  DecisionResponse response = std::get<DecisionResponse>(std::move(*outcome));
  response.validate_for(request);
  return response;
}

}  // namespace tovra::decision::local
