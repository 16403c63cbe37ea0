#include "mevaro_runner/onnx.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "mevaro_tokenizer/tokenizer.h"

namespace mevaro_runner::onnx {

namespace calibration = mevaro_decision::calibration;
namespace layout = mevaro_decision::layout;
using mevaro_decision::question::Question;

Tokenizer::Tokenizer(std::unique_ptr<mevaro_tokenizer::Tokenizer> inner) noexcept
    : inner_(std::move(inner)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {

// Every encoder failure reaches the layouts as a Tokenizer error.
mevaro_decision::Error as_tokenizer_error(mevaro_decision::Error e) {
  if (e.kind() == mevaro_decision::Error::Kind::Tokenizer) return e;
  return mevaro_decision::Error::tokenizer(e.to_string());
}

template <class T, class Fn>
mevaro_decision::Result<T> encoder_call(Fn&& fn) noexcept {
  try {
    auto r = fn();
    if (!r.ok()) return as_tokenizer_error(std::move(r).error());
    return r;
  } catch (const std::bad_alloc&) {
    return mevaro_decision::Error::tokenizer("out of memory");
  } catch (const std::exception& e) {
    return mevaro_decision::Error::tokenizer(e.what());
  } catch (...) {
    return mevaro_decision::Error::tokenizer("unexpected failure");
  }
}

}  // namespace

mevaro_decision::Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  return encoder_call<std::vector<std::uint32_t>>([&] { return inner_->encode(text); });
}

mevaro_decision::Result<std::vector<std::size_t>> Tokenizer::char_ends(std::string_view text) const {
  return encoder_call<std::vector<std::size_t>>([&] { return inner_->char_ends(text); });
}

Result<Tokenizer> load_tokenizer(const std::filesystem::path& path) noexcept {
  return detail::guarded<Tokenizer>([&]() -> Result<Tokenizer> {
    // The tokenizer library never applies the file's truncation or padding,
    // so nothing needs switching off here.
    auto t = mevaro_tokenizer::Tokenizer::from_file(path);
    if (!t.ok()) {
      const auto& e = t.error();
      const auto* invalid = e.as_invalid();
      return detail::path_error(path, invalid != nullptr ? invalid->message : e.to_string());
    }
    return Tokenizer(std::move(t).value());
  });
}

Result<calibration::CalibrationFile> read_calibration(const std::filesystem::path& path) noexcept {
  return detail::guarded<calibration::CalibrationFile>(
      [&]() -> Result<calibration::CalibrationFile> {
        auto text = detail::read_file(path);
        if (!text.ok()) return std::move(text).error();
        auto file = calibration::parse_calibration_file(*text);
        if (!file.ok()) return detail::path_error(path, file.error().to_string());
        return std::move(file).value();
      });
}

Result<calibration::Calibration> load_calibration(
    const std::optional<std::filesystem::path>& path) noexcept {
  if (!path.has_value()) return calibration::Calibration();
  auto file = read_calibration(*path);
  if (!file.ok()) return std::move(file).error();
  return detail::guarded<calibration::Calibration>(
      [&]() -> Result<calibration::Calibration> { return calibration::Calibration::from_file(*file); });
}

}  // namespace mevaro_runner::onnx

namespace mevaro_runner::detail {

Result<Assets> load_assets(const engine::ModelFiles& files) noexcept {
  auto calibration = onnx::load_calibration(files.calibration);
  if (!calibration.ok()) return std::move(calibration).error();
  auto tokenizer = onnx::load_tokenizer(files.tokenizer);
  if (!tokenizer.ok()) return std::move(tokenizer).error();
  return detail::guarded<Assets>(
      [&]() -> Result<Assets> { return Assets{std::move(calibration).value(), std::move(tokenizer).value()}; });
}

Result<std::vector<std::int64_t>> question_kinds(const engine::QuestionMap& questions, std::size_t rows) {
  std::vector<std::int64_t> qtype;
  qtype.reserve(questions.size());
  for (const auto& entry : questions) qtype.push_back(static_cast<std::int64_t>(entry.second.kind));
  if (qtype.size() != rows) return Error::model("the encoding does not match the questions");
  return qtype;
}

}  // namespace mevaro_runner::detail

namespace mevaro_runner::onnx {

OnnxModel::OnnxModel(calibration::Calibration calibration, Tokenizer tokenizer,
                     layout::VeskLayout layout, std::uint64_t min_markers, net::Net net) noexcept
    : calibration_(std::move(calibration)),
      tokenizer_(std::move(tokenizer)),
      layout_(std::move(layout)),
      min_markers_(min_markers),
      net_(std::move(net)) {}

Result<OnnxModel> OnnxModel::load_files(const ModelFiles& files, Device device,
                                        std::optional<std::size_t> threads) noexcept {
  return detail::guarded<OnnxModel>([&]() -> Result<OnnxModel> {
    auto config = detail::read_config(files.config, mevaro_decision::config::read_vesk_config, "vesk-markers-v1",
                                      true);
    if (!config.ok()) return std::move(config).error();
    auto assets = detail::load_assets(files);
    if (!assets.ok()) return std::move(assets).error();
    auto net = net::load(files, device, threads);
    if (!net.ok()) return std::move(net).error();
    return OnnxModel(std::move(assets->calibration), std::move(assets->tokenizer),
                     std::move(config->vesk), config->min_markers, std::move(net).value());
  });
}

Result<VeskEncoded> OnnxModel::encode(const Json& state, const QuestionMap& questions) const noexcept {
  return detail::guarded<VeskEncoded>([&]() -> Result<VeskEncoded> {
    const std::string text = layout::serialize_state(state);
    auto state_ids = layout_.encode_state(tokenizer_, text);
    if (!state_ids.ok()) return Error::decision(std::move(state_ids).error());
    VeskEncoded out;
    out.state_tokens = state_ids->size();
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer_, *state_ids, question);
      if (!row.ok()) {
        return Error::decision(mevaro_decision::Error::for_question(std::move(row).error(), id));
      }
      out.rows.push_back(std::move(row).value());
    }
    return out;
  });
}

Result<RunOutput> OnnxModel::run_encoded(const VeskEncoded& encoded,
                                         const QuestionMap& questions) const noexcept {
  return detail::guarded<RunOutput>([&]() -> Result<RunOutput> {
    const auto& rows = encoded.rows;
    auto kinds = detail::question_kinds(questions, rows.size());
    if (!kinds.ok()) return std::move(kinds).error();
    const std::vector<std::int64_t>& qtype = *kinds;

    RunOutput out;
    out.state_tokens = encoded.state_tokens;
    const std::vector<std::uint64_t> lengths = detail::count_rows(rows, out);
    out.scores.reserve(rows.size());
    const auto pad = static_cast<std::int64_t>(layout_.special_tokens.pad);
    const std::vector<std::string> names = {"logits", "act_logits"};

    for (const auto& [start, end] : engine::batches(lengths, kMaxTokens, engine::kNoRowCap)) {
      const std::size_t r = end - start;
      std::size_t markers = 0;
      std::vector<net::BatchRow> batch;
      batch.reserve(r);
      for (std::size_t i = start; i < end; ++i) {
        markers = std::max(markers, rows[i].markers.size());
        batch.push_back(net::BatchRow{&rows[i].ids, &rows[i].markers, qtype[i]});
      }
      auto in = net::batch_inputs(batch, 0, pad, min_markers_);
      if (!in.ok()) return std::move(in).error();

      auto outputs = net_.run(std::move(in).value(), names);
      if (!outputs.ok()) return std::move(outputs).error();
      const net::FloatArray& logits = (*outputs)[0];
      const net::FloatArray& act = (*outputs)[1];
      // Too small an output is refused before anything is read from it.
      if (logits.rows < r || logits.cols < markers) {
        return Error::model("logits has shape " + logits.shape_text() + " for " + std::to_string(r) +
                            " rows of up to " + std::to_string(markers) + " markers");
      }
      if (act.rows < r) {
        return Error::model("act_logits has shape " + act.shape_text() + " for " + std::to_string(r) +
                            " rows");
      }
      for (std::size_t j = 0; j < r; ++j) {
        const std::size_t n = rows[start + j].markers.size();
        engine::QuestionScores scores;
        scores.logits.assign(logits.row(j), logits.row(j) + n);
        scores.second = std::vector<float>(act.row(j), act.row(j) + act.cols);
        out.scores.push_back(std::move(scores));
      }
    }
    return out;
  });
}

Result<RunOutput> OnnxModel::run(const Json& state, const QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  return run_encoded(*encoded, questions);
}

}  // namespace mevaro_runner::onnx
