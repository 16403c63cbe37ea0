// Tokenizer loading, calibration reading and the Vesk runner ("OnnxModel").
// Session building is in ort.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/layout.h"
#include "mevaro_decision/token_encoder.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/net.h"
#include "mevaro_runner/ort.h"

namespace mevaro_tokenizer {
class Tokenizer;
}

namespace mevaro_runner::onnx {

using engine::Device;
using engine::Json;
using engine::ModelFiles;
using engine::QuestionMap;
using engine::RunOutput;

// A model's tokenizer: owns one tokenizer of the tokenizer library and
// encodes every text on its own, with no special tokens added. Immutable;
// any number of threads may use it at once.
class Tokenizer final : public mevaro_decision::sarn::CharOffsetEncoder {
 public:
  explicit Tokenizer(std::unique_ptr<mevaro_tokenizer::Tokenizer> inner) noexcept;
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer() override;

  // The ids of `text`; failures are Error::Tokenizer with the library's text.
  mevaro_decision::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override;
  // The end offset (in characters) of each token of encode(text).
  mevaro_decision::Result<std::vector<std::size_t>> char_ends(std::string_view text) const override;

 private:
  std::unique_ptr<mevaro_tokenizer::Tokenizer> inner_;
};

// Loads the tokenizer file at `path`. Truncation and padding configured in
// the file are never applied. Failure: Model error "{path}: {cause}".
Result<Tokenizer> load_tokenizer(const std::filesystem::path& path) noexcept;

// Reads and parses a calibration file. Failure: Model error "{path}:
// {cause}" with the system's error text or the JSON reader's message.
Result<mevaro_decision::calibration::CalibrationFile> read_calibration(
    const std::filesystem::path& path) noexcept;

// The calibration a runner keeps: the default one without a path, else the
// file's (a read failure is read_calibration's error).
Result<mevaro_decision::calibration::Calibration> load_calibration(
    const std::optional<std::filesystem::path>& path) noexcept;

// The encoding of one Vesk run.
struct VeskEncoded {
  std::vector<mevaro_decision::layout::VeskRow> rows;  // one per question, in question order
  std::uint64_t state_tokens = 0;                      // ids of the whole scrubbed state
};

// The runner of layout "vesk-markers-v1": one row per question, one logit
// per option read at its marker, and the two-value "act_logits" row as
// `second`. Runs may be made from many threads at once; the Net's lock is
// held for one batch at a time, so batches of concurrent runs interleave.
class OnnxModel final : public engine::Engine {
 public:
  // The batch limits: padded cells per batch, and no row cap.
  static constexpr std::uint64_t kMaxTokens = 32768;

  // Loads config, calibration, tokenizer and Net, in that order; the first
  // failure ends the load.
  static Result<OnnxModel> load_files(const ModelFiles& files, Device device,
                                      std::optional<std::size_t> threads) noexcept;

  Result<RunOutput> run(const Json& state, const QuestionMap& questions) const noexcept override;

  // Serializes and tokenizes the state once, then encodes each question in
  // order. Layout errors are Decision errors (TooManyOptions gets the id).
  Result<VeskEncoded> encode(const Json& state, const QuestionMap& questions) const noexcept;

  // Scores the rows in unsorted batches. Output shapes are checked before
  // they are read: too small an output is a Model error, never a read past
  // its end. A batch whose rows x marker slots (min_markers) would not fit
  // a size_t is a Model error too.
  Result<RunOutput> run_encoded(const VeskEncoded& encoded,
                                const QuestionMap& questions) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept {
    return calibration_;
  }
  const mevaro_decision::layout::VeskLayout& layout() const noexcept { return layout_; }
  std::uint64_t min_markers() const noexcept { return min_markers_; }

 private:
  OnnxModel(mevaro_decision::calibration::Calibration calibration, Tokenizer tokenizer,
            mevaro_decision::layout::VeskLayout layout, std::uint64_t min_markers,
            net::Net net) noexcept;

  mevaro_decision::calibration::Calibration calibration_;
  Tokenizer tokenizer_;
  mevaro_decision::layout::VeskLayout layout_;
  std::uint64_t min_markers_;
  net::Net net_;
};

}  // namespace mevaro_runner::onnx
