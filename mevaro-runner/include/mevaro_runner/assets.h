// A model's tokenizer and calibration, as every family loads them from its
// files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/token_encoder.h"
#include "mevaro_runner/error.h"

namespace mevaro_tokenizer {
class Tokenizer;
}

namespace mevaro_runner::onnx {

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
Result<mevaro_decision::calibration::CalibrationFile> read_calibration(const std::filesystem::path& path) noexcept;

// The calibration a runner keeps: the default one without a path, else the
// file's (a read failure is read_calibration's error).
Result<mevaro_decision::calibration::Calibration> load_calibration(
    const std::optional<std::filesystem::path>& path) noexcept;

}  // namespace mevaro_runner::onnx
