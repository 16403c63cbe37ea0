// The wait a provider asks for after a rate-limit answer (HTTP 429), read
// from a "retry-after" header value, a message text or a JSON error body.
//
// All functions are pure, never fail and may run on any thread at once; when
// no wait is found they return none and the caller picks its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::provider {

// A non-negative time span: whole seconds and nanoseconds (below 1e9).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // `seconds` rounded to the nearest nanosecond, ties to even. None for a
  // negative value, infinity, NaN or 2^64 seconds or more.
  static std::optional<Duration> from_secs_f64(double seconds) noexcept;

  // The span as nanoseconds, saturating at the largest value chrono holds
  // (about 292 years), for waits that have already passed a sane bound.
  std::chrono::nanoseconds to_chrono() const noexcept;

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// A wait written as a number with an optional unit at the very start of
// `text`: "20" is 20 s, "1.5s" 1.5 s, "250ms" 0.25 s, "2 min" 120 s,
// "1500 milliseconds" 1.5 s, "3 hours" 10,800 s. The number is the leading
// run of ASCII digits and points and must read as a decimal ("12", ".5",
// "5."); anything else first (a space, a sign, a letter) gives none. The
// unit is the rest, leading white space dropped and ASCII lowered: "ms" and
// "milli..." are milliseconds, any other "m..." minutes, "h..." hours, and
// everything else (nothing, "s", "sec", punctuation) seconds. A number too
// large for a double gives none; one too small for it is a zero wait.
std::optional<Duration> duration_at_start(std::string_view text);

// The wait after the first "try again in" of `text` (ASCII case ignored),
// else after the first "retry after": white space after the phrase is
// skipped and the rest read with duration_at_start. None when neither
// phrase is followed by a wait.
std::optional<Duration> retry_delay_from_text(std::string_view text);

// The wait named in a 429 body (valid UTF-8, already read whole). A JSON
// body is searched through "/retry_after_ms", "/error/retry_after_ms",
// "/retry-after-ms", "/error/retry-after-ms" (milliseconds, a number or a
// decimal string), "/retry_after", "/error/retry_after",
// "/retry_after_seconds", "/error/retry_after_seconds", "/retry-after",
// "/error/retry-after" (seconds, a number or a duration_at_start text), then
// the texts at "/error/message" and "/message" (retry_delay_from_text); the
// first that yields a wait wins. A body that is not JSON, or a JSON body
// where none of these yields one, is searched whole as text. A number too
// small for a double is a zero wait here too, as a string or a JSON number.
std::optional<Duration> retry_delay_from_provider_body(std::string_view body);

}  // namespace tovra::provider
