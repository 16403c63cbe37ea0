/*
 * Reads the calibration file and turns raw option logits into probabilities by a softmax with a
 * temperature. This takes two stages: parse_calibration_file checks the JSON shape and keeps most
 * values as JSON, then Calibration::from_file interprets them, replacing unusable ones with
 * defaults instead of failing. probabilities() takes its temperature from the map when one was
 * accepted, otherwise from the entry for the kind and option-count bucket, otherwise from the
 * kind's own value.
 */
#include "mevaro_decision/calibration.h"

#include <cmath>
#include <limits>

#include "mevaro_decision/strict_json.h"

namespace mevaro_decision::calibration {

namespace {

using strict_json::Value;

// A value past an array's expected length, reported just after its first
// character.
Error trailing(const Value& extra) {
  strict_json::Position p = extra.start;
  // Counts the extra value's first character as read: a value with 12 bytes before it on its line
  // is reported at column 13.
  p.column += 1;
  return strict_json::at_position("trailing characters", p);
}

// Each reader runs at most once per file (a repeated key is refused before
// it is read), so it fills members that still hold their defaults.
Result<void> read_temperature(const Value& v, CalibrationFile& out) {
  if (!v.is_array()) return strict_json::invalid_type(v, "a sequence");
  for (const auto& item : v.items) out.temperature.push_back(strict_json::to_json(item));
  return {};
}

Result<void> read_by_options(const Value& v, CalibrationFile& out) {
  if (!v.is_object()) return strict_json::invalid_type(v, "a map");
  for (const auto& m : v.members) {
    // Repeated option keys are all kept here; from_file assigns them in order, so the last one
    // wins.
    out.temperature_by_options.emplace_back(m.key, strict_json::to_json(m.value));
  }
  return {};
}

Result<void> read_map(const Value& v, CalibrationFile& out) {
  // A null counts as no map; any other kind is stored as it is and judged later by
  // TemperatureMap::parse.
  if (!v.is_null()) out.temperature_map = strict_json::to_json(v);
  return {};
}

Result<void> read_range(const Value& v, CalibrationFile& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return strict_json::invalid_type(v, "an array of length 2");
  std::array<double, 2> range{};
  // Elements are read before the length is checked, so ["x"] fails for its wrong type, not for its
  // length.
  for (std::size_t k = 0; k < v.items.size() && k < 2; ++k) {
    auto d = strict_json::read_f64(v.items[k]);
    if (!d.ok()) return std::move(d).error();
    range[k] = *d;
  }
  if (v.items.size() < 2) {
    return strict_json::at_position("invalid length " + std::to_string(v.items.size()) +
                           ", expected an array of length 2",
                       v.end);
  }
  if (v.items.size() > 2) return trailing(v.items[2]);
  out.temperature_range = range;
  return {};
}

using FieldReader = Result<void> (*)(const Value&, CalibrationFile&);
// Indexed by field position, so the order must match the name list in read_file; it also fixes the
// order of the positional form.
constexpr FieldReader kReaders[] = {read_temperature, read_by_options, read_map, read_range};

Result<CalibrationFile> read_file(const Value& doc) {
  CalibrationFile file;
  if (doc.is_array()) {
    // The positional form: values in field order, missing ones defaulted.
    for (std::size_t k = 0; k < doc.items.size(); ++k) {
      // Must come before kReaders[k], which has only four entries.
      if (k == 4) return trailing(doc.items[4]);
      if (auto r = kReaders[k](doc.items[k], file); !r.ok()) return std::move(r).error();
    }
    return file;
  }
  // Every field is optional.
  auto r = strict_json::read_struct(
      doc, "CalibrationFile",
      {"temperature", "temperature_by_options", "temperature_map", "temperature_range"}, 0,
      [&](std::size_t k, const Value& v) { return kReaders[k](v, file); });
  if (!r.ok()) return std::move(r).error();
  return file;
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

Result<CalibrationFile> parse_calibration_file(std::string_view text) noexcept {
  return strict_json::read_document<CalibrationFile>(text, read_file);
}

std::optional<TemperatureMap> TemperatureMap::parse(const Json& value) noexcept {
  if (!value.is_object()) return std::nullopt;
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string() ||
      kind->get_ref<const std::string&>() != "sarn-entropy-length-v1") {
    return std::nullopt;
  }
  TemperatureMap map;
  bool any_coefficient = false;
  struct Field {
    const char* key;
    double* target;
  };
  for (Field f : {Field{"bias", &map.bias}, Field{"entropy", &map.entropy},
                  Field{"log_tokens", &map.log_tokens}, Field{"n_options", &map.n_options}}) {
    auto it = value.find(f.key);
    if (it == value.end()) continue;
    // An absent key keeps the member's default, but a present one that is not a finite number,
    // null included, rejects the whole map.
    if (!finite_number(*it)) return std::nullopt;
    *f.target = it->get<double>();
    any_coefficient = true;
  }
  if (!any_coefficient) return std::nullopt;
  for (Field f : {Field{"lo", &map.lo}, Field{"hi", &map.hi}}) {
    auto it = value.find(f.key);
    if (it == value.end()) continue;
    if (!finite_number(*it)) return std::nullopt;
    *f.target = it->get<double>();
  }
  // The defaults are already in place, so a lone lo above the default hi is refused too.
  if (map.lo > map.hi) return std::nullopt;
  return map;
}

double TemperatureMap::temperature(const std::vector<float>& logits,
                                   std::uint64_t tokens) const noexcept {
  const std::size_t n = logits.size();
  double entropy_norm = 0.0;
  if (n > 1) {
    double m = -std::numeric_limits<double>::infinity();
    for (float l : logits) m = std::fmax(m, static_cast<double>(l));
    // Exponentials are computed twice rather than stored: n is small and
    // this keeps the function free of allocation.
    double s = 0.0;
    // With the maximum subtracted, finite logits give exponents of at most 0 and a largest term of
    // 1, so the sum cannot overflow and is at least 1.
    for (float l : logits) s += std::exp(static_cast<double>(l) - m);
    double h = 0.0;
    for (float l : logits) {
      const double p = std::exp(static_cast<double>(l) - m) / s;
      h += p * std::log(std::fmax(p, 1e-12));
    }
    // Scales the entropy to the range 0 to 1: two equal logits give ln 2 / ln 2 = 1. The n > 1
    // guard avoids dividing by log(1) = 0.
    entropy_norm = -h / std::log(static_cast<double>(n));
  }
  // Zero tokens count as one, which makes the logarithm 0 rather than minus infinity; 1000 tokens
  // add 0.25 * 3 = 0.75 times log_tokens.
  const double t = static_cast<double>(tokens < 1 ? 1 : tokens);
  const double a = bias + entropy * entropy_norm;
  const double b = (0.25 * std::log10(t)) * log_tokens + a;
  const double c = n_options * (0.125 * static_cast<double>(n)) + b;
  // fmax returns the other operand when one is NaN, so a NaN c comes out as lo.
  return std::fmin(std::fmax(c, lo), hi);
}

std::string_view bucket(std::uint64_t n) noexcept {
  if (n <= 2) return "2";
  if (n <= 5) return "3-5";
  if (n <= 10) return "6-10";
  return "11+";
}

Calibration Calibration::from_file(const CalibrationFile& file) noexcept {
  double min = 0.5;
  double max = 5.0;
  if (file.temperature_range) {
    const double lo = (*file.temperature_range)[0];
    const double hi = (*file.temperature_range)[1];
    // A range that fails one of these tests is ignored as a whole, leaving 0.5 to 5.0. The lower
    // bound must be above 0 because logits are divided by the clamped value.
    if (std::isfinite(lo) && lo > 0.0 && std::isfinite(hi) && lo <= hi) {
      min = lo;
      max = hi;
    }
  }
  auto clamp = [&](double x) {
    if (x < min) x = min;
    if (x > max) x = max;
    return x;
  };
  // Values that are not numbers fall back to 1.0, deliberately outside the
  // clamp: 1.0 means "uncalibrated".
  auto read = [&](const Json& v) { return v.is_number() ? clamp(v.get<double>()) : 1.0; };

  Calibration c;
  for (std::size_t k = 0; k < 3; ++k) {
    c.per_kind_[k] = k < file.temperature.size() ? read(file.temperature[k]) : 1.0;
  }
  for (const auto& [key, v] : file.temperature_by_options) c.by_options_[key] = read(v);
  if (file.temperature_map) c.map_ = TemperatureMap::parse(*file.temperature_map);
  return c;
}

double Calibration::temperature(QuestionKind kind, std::uint64_t n) const noexcept {
  std::string key(question::kind_name(kind));
  key += ':';
  key += bucket(n);
  // The file's key must match this text exactly; with four options it ends in ":3-5".
  if (auto it = by_options_.find(key); it != by_options_.end()) return it->second;
  return per_kind_[static_cast<std::size_t>(kind)];
}

std::vector<double> Calibration::probabilities(QuestionKind kind, const std::vector<float>& logits,
                                               std::uint64_t tokens) const noexcept {
  double t = 0.0;
  if (map_) {
    // The map's lo may be zero or negative, so this floor keeps the divisor positive.
    t = std::fmax(map_->temperature(logits, tokens), 1e-4);
  } else {
    t = temperature(kind, logits.size());
  }
  std::vector<double> p(logits.size());
  if (logits.empty()) return p;
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < logits.size(); ++i) {
    p[i] = static_cast<double>(logits[i]) / t;
    m = std::fmax(m, p[i]);
  }
  double s = 0.0;
  for (double& e : p) {
    // Logits {2, 0} at t = 2 become {1, 0}, then {1, 0.368} here, and about {0.731, 0.269} once
    // divided by the sum.
    e = std::exp(e - m);
    s += e;
  }
  for (double& e : p) e /= s;
  return p;
}

}  // namespace mevaro_decision::calibration
