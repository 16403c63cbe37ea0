#include "provider/retry_delay.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "support/json.h"
#include "support/text.h"

namespace tovra::provider {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// Whether `text` (digits with an optional point and exponent, no sign) is
// below 1, decided from the digits so that it holds where a double cannot:
// the place of the first non-zero digit plus the exponent is the decimal
// magnitude. The exponent saturates, so no run of digits overflows it. All
// zeros is zero, below 1, whatever the exponent.
bool below_one(std::string_view text) {
  const auto e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t whole_digits = 0, index = 0, first = -1;
  bool point = false;
  for (char c : mantissa) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (!point) ++whole_digits;
    if (c != '0' && first < 0) first = index;
    ++index;
  }
  if (first < 0) return true;
  // Far beyond the length of any text, and far from the int64 limits.
  constexpr std::int64_t kSaturated = 1'000'000'000'000'000'000;
  std::int64_t exponent = 0;
  bool negative = false;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) exponent = exponent >= kSaturated / 10 ? kSaturated : exponent * 10 + (text[i] - '0');
  }
  return whole_digits - 1 - first + (negative ? -exponent : exponent) < 0;
}

// All of `text` (unsigned, in the from_chars grammar of `format`) as a
// double. from_chars calls a value too large and one too small for a double
// alike out of range: too small is a wait that rounds to zero, so it reads
// as 0; too large is no number (none).
std::optional<double> read_double(std::string_view text, std::chars_format format) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, format);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return below_one(text) ? std::optional(0.0) : std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// A decimal number made only of ASCII digits and at most one point, with at
// least one digit ("12", "1.5", ".5", "5.").
std::optional<double> parse_plain_decimal(std::string_view s) {
  int points = 0, digits = 0;
  for (char c : s) {
    if (c == '.') ++points;
    else ++digits;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  // from_chars wants a digit before the point; "5." is complete as it is.
  const std::string text = s.front() == '.' ? "0" + std::string(s) : std::string(s);
  return read_double(text, std::chars_format::fixed);
}

// A whole string in the usual floating-point grammar: optional sign, digits
// with an optional fraction (or a fraction alone), optional exponent.
std::optional<double> parse_float(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string text(s.substr(start));
  if (text.front() == '.') text.insert(0, "0");
  const auto v = read_double(text, std::chars_format::general);
  if (!v) return std::nullopt;
  // A negative value too small for a double is -0, read as "-0" is.
  return negative ? -*v : *v;
}

std::optional<Duration> from_millis(double ms) { return Duration::from_secs_f64(ms / 1000.0); }

// The number of a JSON value, or none when it is not a number.
std::optional<double> number_of(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

// The value at a pointer made of plain object keys ("/error/message").
const json::Value* at_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* v = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    const auto slash = pointer.find('/');
    const std::string key(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

enum class Unit { millis, seconds, message };

struct Pointer {
  std::string_view path;
  Unit unit;
};

constexpr Pointer kPointers[] = {
    {"/retry_after_ms", Unit::millis},        {"/error/retry_after_ms", Unit::millis},
    {"/retry-after-ms", Unit::millis},        {"/error/retry-after-ms", Unit::millis},
    {"/retry_after", Unit::seconds},          {"/error/retry_after", Unit::seconds},
    {"/retry_after_seconds", Unit::seconds},  {"/error/retry_after_seconds", Unit::seconds},
    {"/retry-after", Unit::seconds},          {"/error/retry-after", Unit::seconds},
    {"/error/message", Unit::message},        {"/message", Unit::message},
};

std::optional<Duration> read_pointer(const json::Value& v, Unit unit) {
  switch (unit) {
    case Unit::millis:
      if (auto n = number_of(v)) return from_millis(*n);
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (auto n = parse_float(s))
          if (auto d = from_millis(*n)) return d;
        return duration_at_start(s);
      }
      return std::nullopt;
    case Unit::seconds:
      if (auto n = number_of(v)) return Duration::from_secs_f64(*n);
      if (v.is_string()) return duration_at_start(v.get_ref<const std::string&>());
      return std::nullopt;
    case Unit::message:
      if (v.is_string()) return retry_delay_from_text(v.get_ref<const std::string&>());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Duration> Duration::from_secs_f64(double seconds) noexcept {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (seconds == 0) return Duration{};
  if (seconds >= 18446744073709551616.0) return std::nullopt;
  // seconds = mantissa * 2^exponent exactly; the nanoseconds are
  // mantissa * 1e9 * 2^exponent, which 128 bits hold for every value below
  // 2^64 s (2^64 * 1e9 < 2^94).
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  const int biased = int(bits >> 52) & 0x7ff;
  std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
  int exponent;
  if (biased == 0) {
    exponent = -1074;  // subnormal
  } else {
    mantissa |= std::uint64_t(1) << 52;
    exponent = biased - 1075;
  }
  using u128 = unsigned __int128;
  u128 scaled = u128(mantissa) * kNanosPerSec;
  u128 total;
  if (exponent >= 0) {
    total = scaled << exponent;
  } else {
    const int shift = -exponent;
    if (shift >= 127) {
      total = 0;  // far below half a nanosecond
    } else {
      const u128 q = scaled >> shift;
      const u128 rest = scaled & ((u128(1) << shift) - 1);
      const u128 half = u128(1) << (shift - 1);
      total = q + ((rest > half || (rest == half && (q & 1))) ? 1 : 0);
    }
  }
  return Duration{std::uint64_t(total / kNanosPerSec), std::uint32_t(total % kNanosPerSec)};
}

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  constexpr auto max = std::chrono::nanoseconds::max().count();
  if (secs > std::uint64_t(max / std::int64_t(kNanosPerSec)) - 1) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(std::int64_t(secs) * std::int64_t(kNanosPerSec) + nanos);
}

std::optional<Duration> duration_at_start(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  const auto number = parse_plain_decimal(text.substr(0, n));
  if (!number) return std::nullopt;
  const std::string unit = text::to_ascii_lowercase(text::trim_start(text.substr(n)));
  double seconds = *number;
  // "milliseconds" and "hours" are read as what they say; a bare "m" is the
  // minutes providers write ("2m").
  if (unit.starts_with("ms") || unit.starts_with("milli")) seconds /= 1000.0;
  else if (unit.starts_with("m")) seconds *= 60.0;
  else if (unit.starts_with("h")) seconds *= 3600.0;
  return Duration::from_secs_f64(seconds);
}

std::optional<Duration> retry_delay_from_text(std::string_view text) {
  const std::string lowered = text::to_ascii_lowercase(text);
  for (std::string_view phrase : {std::string_view("try again in"), std::string_view("retry after")}) {
    const auto at = lowered.find(phrase);
    if (at == std::string::npos) continue;
    if (auto d = duration_at_start(text::trim_start(std::string_view(lowered).substr(at + phrase.size())))) return d;
  }
  return std::nullopt;
}

std::optional<Duration> retry_delay_from_provider_body(std::string_view body) {
  json::Value doc;
  try {
    doc = json::parse(body);
  } catch (const Error&) {
    return retry_delay_from_text(body);
  }
  for (const auto& p : kPointers) {
    if (const json::Value* v = at_pointer(doc, p.path))
      if (auto d = read_pointer(*v, p.unit)) return d;
  }
  return retry_delay_from_text(body);
}

}  // namespace tovra::provider
