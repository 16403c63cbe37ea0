// Temperature calibration: turns a question's option logits into
// probabilities by a softmax at a per-model temperature.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_core/keyed_hash.h"
#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"

namespace mevaro_decision::calibration {

using Json = nlohmann::ordered_json;
using question::QuestionKind;

// The calibration file "{}.calibration.json" as read: each member as given,
// before any fallback is applied.
struct CalibrationFile {
  // Per-kind temperatures by position: 0 choice, 1 score, 2 noul.
  std::vector<Json> temperature;
  // "kind:bucket" -> temperature, in file order; of a key given twice the
  // later entry wins when the table is built.
  std::vector<std::pair<std::string, Json>> temperature_by_options;
  // The parametric map's JSON value; nullopt when absent or null.
  std::optional<Json> temperature_map;
  // [min, max]; nullopt when absent or null.
  std::optional<std::array<double, 2>> temperature_range;
};

// Parses the text of a calibration file: an object with the four optional
// keys above (others ignored, a named key given twice refused), or an array
// of at most four values in that order. Failures are Error::Invalid with the
// JSON reader's message (position included); the caller adds the path.
Result<CalibrationFile> parse_calibration_file(std::string_view text) noexcept;

// The parametric temperature map "sarn-entropy-length-v1".
struct TemperatureMap {
  double bias = 0.0;
  double entropy = 0.0;
  double log_tokens = 0.0;
  double n_options = 0.0;
  double lo = 0.5;
  double hi = 12.0;

  // Returns the map described by `value`, or nullopt for any problem (not an
  // object, wrong kind, non-finite or non-numeric values, no coefficient,
  // lo > hi).
  static std::optional<TemperatureMap> parse(const Json& value) noexcept;

  // The temperature for these logits and the state's token count, clamped
  // into [lo, hi]; a NaN result becomes lo.
  double temperature(const std::vector<float>& logits, std::uint64_t tokens) const noexcept;
};

// Returns the option-count bucket of n options: "2", "3-5", "6-10" or "11+".
std::string_view bucket(std::uint64_t n) noexcept;

// A model's calibration. Immutable once built; any number of threads may
// call its const members at once. The default instance gives the plain
// softmax of the logits.
class Calibration {
 public:
  Calibration() = default;

  // Builds the calibration from a file's values; cannot fail (values out of
  // form fall back to 1.0, an unusable range to [0.5, 5.0]).
  static Calibration from_file(const CalibrationFile& file) noexcept;

  // The temperature of a question of `kind` with `n` options when no map is
  // present: the option-count table's entry, else the per-kind value.
  double temperature(QuestionKind kind, std::uint64_t n) const noexcept;

  // One probability per logit, in order; empty for no logits. NaN logits
  // are ignored when finding the maximum; sums run in index order.
  std::vector<double> probabilities(QuestionKind kind, const std::vector<float>& logits,
                                    std::uint64_t tokens) const noexcept;

  const std::array<double, 3>& per_kind() const noexcept { return per_kind_; }
  // Keyed (json_core::KeyedHash): the options come from a model's file.
  using ByOptions = std::unordered_map<std::string, double, json_core::KeyedHash, std::equal_to<>>;
  const ByOptions& by_options() const noexcept {
    return by_options_;
  }
  const std::optional<TemperatureMap>& temperature_map() const noexcept { return map_; }

 private:
  std::array<double, 3> per_kind_{1.0, 1.0, 1.0};
  ByOptions by_options_;
  std::optional<TemperatureMap> map_;
};

}  // namespace mevaro_decision::calibration
