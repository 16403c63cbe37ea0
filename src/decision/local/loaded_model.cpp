/*
 * Prepares an in-house decision model from its installed files and asks it questions one at a
 * time. load() locks the model's files first, then reads the calibration and builds the engine,
 * and the resulting object keeps the locks for as long as it lives. infer() sends each question
 * with the full state through the engine, checks the raw scores and lets the decision library turn
 * them into an answer using the calibration. Failures of the runner and of the library come back
 * as result values and are rethrown here as this program's Error.
 */
#include "decision/local/loaded_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "mevaro_decision/answer.h"
#include "mevaro_decision/qwen3guard.h"
#include "rt/fd.h"

namespace tovra::decision::local {

namespace {

namespace engine = mevaro_runner::engine;
namespace calibration = mevaro_decision::calibration;

constexpr std::size_t kThreads = 4;

// The whole file; a failure is the OS error text alone.
std::string read_whole(const std::filesystem::path& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error(os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before it delivered data; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(os_error_text(errno));
    // Zero bytes mean end of file. Shorter reads than the buffer are normal and just appended, so
    // an empty file yields "".
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// True for an empty list as well, which is why infer() checks the sizes separately.
bool all_finite(const std::vector<float>& scores) {
  for (float f : scores)
    if (!std::isfinite(f)) return false;
  return true;
}

// The question to ask for `asked`. Requests hold choice options in byte
// order of their names, while a model's built-in question keeps the order of
// its config, by which the model places its option logits: a built-in
// question sent unchanged in any option order is asked, and answered, as the
// built-in one.
const mevaro_decision::question::Question& as_built_in(const engine::Engine& engine, const std::string& id,
                                                       const mevaro_decision::question::Question& asked) {
  const auto* built_in = engine.builtin_questions();
  if (built_in == nullptr) return asked;
  const auto it = built_in->find(id);
  // Both the id and the content must match. The result refers either to the caller's question or
  // into the engine's own map, so it must not outlive either of them.
  if (it == built_in->end() || !mevaro_decision::qwen3guard::same_question(asked, it->second, true)) return asked;
  return it->second;
}

}  // namespace

std::string model_label(const Manifest& manifest) { return manifest.id + "@" + manifest.revision; }

Error runner_error(const mevaro_runner::Error& error) {
  if (error.kind() == mevaro_runner::Error::Kind::Ort) return Error(error.to_string(), {error.message()});
  return Error(error.to_string());
}

mevaro_decision::question::QuestionMap in_house_questions(const DecisionRequest& request) {
  json::Value object = json::Value::object();
  // The questions cross over as JSON: each is written by this program's type and read again by the
  // library's parser, which applies its own rules.
  for (const auto& [id, question] : request.questions) object[id] = question.to_value();
  auto parsed = mevaro_decision::question::parse_questions(object);
  if (!parsed.ok()) throw Error(parsed.error().to_string());
  return std::move(parsed).value();
}

LoadedModel::LoadedModel(const Manifest& manifest, std::unique_ptr<engine::Engine> engine,
                         calibration::Calibration calibration, std::vector<model_storage::Lock> locks)
    : manifest_(&manifest), engine_(std::move(engine)), calibration_(std::move(calibration)), locks_(std::move(locks)) {}

model_storage::Lock LoadedModel::open_file(const std::filesystem::path& directory, const std::string& file) {
  return model_storage::use_file(directory / file);
}

LoadedModel LoadedModel::load(const Manifest& manifest, const std::filesystem::path& directory) {
  // Closing the vector on the way out of a failure releases the locks taken.
  std::vector<model_storage::Lock> locks;
  // The locks come before the first read, so the calibration and the engine are loaded from files
  // that are already held.
  locks.reserve(manifest.files.size());
  for (const ModelFile& f : manifest.files) locks.push_back(open_file(directory, f.file));

  engine::ModelFiles files;
  // File names derive from the id: a model "abc" needs abc.onnx, abc.tokenizer.json, abc.json and
  // abc.calibration.json in the directory.
  files.model = directory / (manifest.id + ".onnx");
  files.tokenizer = directory / (manifest.id + ".tokenizer.json");
  files.config = directory / (manifest.id + ".json");
  files.calibration = directory / (manifest.id + ".calibration.json");

  const std::string text = read_whole(*files.calibration);
  auto parsed = calibration::parse_calibration_file(text);
  if (!parsed.ok()) throw Error("Invalid local decision calibration.", {parsed.error().to_string()});
  // The calibration is parsed before the engine is built, so a bad one fails without the cost of
  // loading the model.
  calibration::Calibration cal = calibration::Calibration::from_file(parsed.value());

  auto loaded = engine::load(files, engine::Device::Cpu, kThreads);
  if (!loaded.ok()) throw runner_error(loaded.error()).context("Could not load the local decision model.");
  return LoadedModel(manifest, std::move(loaded).value(), std::move(cal), std::move(locks));
}

DecisionResponse LoadedModel::infer(json::Value state, mevaro_decision::question::QuestionMap questions) const {
  DecisionResponse response;
  response.model = model_label(*manifest_);
  std::uint64_t input_tokens = 0;
  for (auto& [id, sent] : questions) {
    // From here on `question`, not `sent`, is used for the run, the option count and the answer.
    // Mixing the two could pair a logit with the wrong option, since their option orders may
    // differ.
    const mevaro_decision::question::Question& question = as_built_in(*engine_, id, sent);
    mevaro_decision::question::QuestionMap one;
    one.emplace(id, mevaro_decision::question::Question(question));
    // `state` is passed again for each question, so it must not be moved into a run.
    auto run = engine_->run(state, one);
    if (!run.ok()) throw runner_error(run.error());
    const engine::RunOutput& out = run.value();
    // A cut state is refused rather than answered from the part that fitted.
    if (out.truncated) throw Error("The state exceeds this decision model's context. Supply a shorter state.");
    if (out.scores.size() != 1) throw Error("The local model returned an invalid answer count.");
    const engine::QuestionScores& scores = out.scores.front();
    bool valid = scores.logits.size() == question.option_count() && all_finite(scores.logits);
    // The second score list is optional; when present it must hold exactly two finite values.
    if (scores.second) valid = valid && scores.second->size() == 2 && all_finite(*scores.second);
    if (!valid) throw Error("The local model returned invalid option scores.");
    auto answer = mevaro_decision::answer::Answer::create(question, calibration_, scores.logits, scores.second,
                                                          out.state_tokens);
    response.answers.insert_or_assign(id, Answer::from_value(answer.to_velquist(question)));
    input_tokens += out.tokens;
  }
  response.usage = Usage{input_tokens, 0};
  return response;
}

}  // namespace tovra::decision::local
