/*
 * Picks the model family for a set of files and holds the batching rule for rows. load reads the
 * layout id from the config with layout_of, and the matching family's load_files then does the
 * real loading, after which the model is handed out as an Engine. run_json is the entry for
 * questions still in JSON form: it parses them and forwards to the virtual run. batches is
 * independent of all this and works on row lengths alone.
 */
#include "mevaro_runner/engine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal.h"
#include "mevaro_decision/strict_json.h"
#include "mevaro_runner/decider.h"
#include "mevaro_runner/decision.h"
#include "mevaro_runner/gliclass.h"
#include "mevaro_runner/nli.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/qwen3guard.h"
#include "mevaro_runner/ruxa.h"
#include "mevaro_runner/sarn.h"

namespace mevaro_runner::engine {

Result<RunOutput> Engine::run_json(const Json& state, const Json& questions) const noexcept {
  auto parsed = mevaro_decision::question::parse_questions(questions);
  if (!parsed.ok()) return Error::decision(std::move(parsed).error());
  return run(state, *parsed);
}

Result<std::string> layout_of(const std::filesystem::path& path) noexcept {
  return detail::guarded<std::string>([&]() -> Result<std::string> {
    auto text = detail::read_file(path);
    if (!text.ok()) return std::move(text).error();
    auto doc = mevaro_decision::strict_json::parse(*text);
    if (!doc.ok()) return detail::path_error(path, doc.error().to_string());
    // Points into doc, so the string is copied on return, before doc is destroyed.
    const std::string* layout = nullptr;
    if (doc->is_object()) {
      // Of a key given twice the last one counts, as a JSON map reads it.
      for (const auto& m : doc->members) {
        // A non-string value resets the pointer, so a later "layout": 1 cancels an earlier valid
        // string instead of leaving it in force.
        if (m.key == "layout") {
          layout = m.value.kind == mevaro_decision::strict_json::Value::Kind::String ? &m.value.string
                                                                                    : nullptr;
        }
      }
    }
    // Reached for a document that is not an object, for a missing key and for a value that is not
    // a string.
    if (layout == nullptr) return Error::model("decision layer has no layout");
    return *layout;
  });
}

namespace {

// Loads by value first and moves the model to the heap only on success. It is not noexcept: an
// allocation failure is left to the guard in load.
template <class Model>
Result<std::unique_ptr<Engine>> load_as(const ModelFiles& files, Device device,
                                        std::optional<std::size_t> threads) {
  auto model = Model::load_files(files, device, threads);
  if (!model.ok()) return std::move(model).error();
  return std::unique_ptr<Engine>(std::make_unique<Model>(std::move(model).value()));
}

// The supported ids, in the order the unsupported-layout message lists them.
constexpr std::array<std::string_view, 8> kSupported = {
    "vesk-markers-v1",  "gliclass-uni-v1",   "nli-pairs-v1",          "decider-slots-v1",
    "ruxa-pointer-v1", "qwen3guard-gen-v1", "sarn-option-marker-v1", "decision-endpoint-v1"};

}  // namespace

Result<std::unique_ptr<Engine>> load(const ModelFiles& files, Device device,
                                     std::optional<std::size_t> threads) noexcept {
  return detail::guarded<std::unique_ptr<Engine>>([&]() -> Result<std::unique_ptr<Engine>> {
    auto id = layout_of(files.config);
    if (!id.ok()) return std::move(id).error();
    if (*id == "ruxa-pointer-v1") return load_as<ruxa::RuxaModel>(files, device, threads);
    if (*id == "vesk-markers-v1") return load_as<onnx::OnnxModel>(files, device, threads);
    if (*id == "sarn-option-marker-v1") return load_as<sarn::SarnModel>(files, device, threads);
    if (*id == "nli-pairs-v1") return load_as<nli::NliModel>(files, device, threads);
    if (*id == "gliclass-uni-v1") return load_as<gliclass::GliclassModel>(files, device, threads);
    if (*id == "decision-endpoint-v1") return load_as<decision::DecisionModel>(files, device, threads);
    if (*id == "decider-slots-v1") return load_as<decider::DeciderModel>(files, device, threads);
    if (*id == "qwen3guard-gen-v1") return load_as<qwen3guard::GuardModel>(files, device, threads);
    // Reached only for an id that no branch above took. A new layout needs a branch there as well
    // as an entry in kSupported, because the list serves this message alone.
    std::string list;
    for (std::string_view known : kSupported) {
      if (!list.empty()) list += ", ";
      list += known;
    }
    return Error::model("this version of mevaro cannot run layout " + *id + " (supported: " + list +
                        "); upgrade mevaro");
  });
}

// Cuts the rows, in the order given, into adjacent half-open ranges [start, end) that cover all of
// them. A batch costs its longest row times its row count. With lengths 10, 20, 30 and max_tokens
// 60, two rows cost 40 and fit, a third would make it 90, so the result is (0, 2) and (2, 3).
std::vector<std::pair<std::size_t, std::size_t>> batches(const std::vector<std::uint64_t>& lengths,
                                                         std::uint64_t max_tokens,
                                                         std::uint64_t max_rows) noexcept {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = lengths.size();
  std::size_t start = 0;
  std::uint64_t longest = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t rows = j - start + 1;
    longest = std::max(longest, lengths[j]);
    // longest * rows > max_tokens, without overflowing the product.
    const bool too_many_cells = longest > max_tokens / rows;
    // A lone row is never refused, so one longer than max_tokens gets a batch of its own, and
    // start < j holds whenever a batch is closed. The row that did not fit opens the next batch
    // and sets its longest anew.
    if (rows > 1 && (rows > max_rows || too_many_cells)) {
      out.emplace_back(start, j);
      start = j;
      longest = lengths[j];
    }
  }
  // Closes the last open batch; with no rows there is none and the result stays empty.
  if (start < n) out.emplace_back(start, n);
  return out;
}

}  // namespace mevaro_runner::engine
