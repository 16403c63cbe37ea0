/*
 * Adapts the tokenizer library and the calibration parser to the runner's error types, and loads
 * both from disk. Encoder calls pass through one wrapper that turns failures and exceptions into
 * Tokenizer errors of mevaro_decision, while the file loaders run under detail::guarded and report
 * runner errors that name the path. Calibration is optional: load_calibration gets the parsed file
 * from read_calibration, then builds the usable Calibration from it.
 */
#include "mevaro_runner/assets.h"

#include <exception>
#include <new>
#include <utility>

#include "internal.h"
#include "mevaro_tokenizer/tokenizer.h"

namespace mevaro_runner::onnx {

namespace calibration = mevaro_decision::calibration;

Tokenizer::Tokenizer(std::unique_ptr<mevaro_tokenizer::Tokenizer> inner) noexcept : inner_(std::move(inner)) {}
// Moving or destroying the holder may delete the inner tokenizer, which needs its complete type;
// the include of tokenizer.h above supplies it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {

// Every encoder failure reaches the layouts as a Tokenizer error.
mevaro_decision::Error as_tokenizer_error(mevaro_decision::Error e) {
  // An error already of this kind passes unchanged, so its text is not wrapped a second time.
  if (e.kind() == mevaro_decision::Error::Kind::Tokenizer) return e;
  return mevaro_decision::Error::tokenizer(e.to_string());
}

template <class T, class Fn>
mevaro_decision::Result<T> encoder_call(Fn&& fn) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process.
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
      // An invalid-file error contributes its bare message; other errors fall back to their full
      // text.
      const auto* invalid = e.as_invalid();
      return detail::path_error(path, invalid != nullptr ? invalid->message : e.to_string());
    }
    return Tokenizer(std::move(t).value());
  });
}

Result<calibration::CalibrationFile> read_calibration(const std::filesystem::path& path) noexcept {
  return detail::guarded<calibration::CalibrationFile>([&]() -> Result<calibration::CalibrationFile> {
    auto text = detail::read_file(path);
    if (!text.ok()) return std::move(text).error();
    auto file = calibration::parse_calibration_file(*text);
    // Only the parse error needs the path added, because read_file already puts it into its own
    // errors.
    if (!file.ok()) return detail::path_error(path, file.error().to_string());
    return std::move(file).value();
  });
}

Result<calibration::Calibration> load_calibration(const std::optional<std::filesystem::path>& path) noexcept {
  // No path means a default-constructed Calibration, not an error.
  if (!path.has_value()) return calibration::Calibration();
  auto file = read_calibration(*path);
  if (!file.ok()) return std::move(file).error();
  return detail::guarded<calibration::Calibration>(
      [&]() -> Result<calibration::Calibration> { return calibration::Calibration::from_file(*file); });
}

}  // namespace mevaro_runner::onnx
